// ITU-T G.711 on 16-bit linear samples: mu-law (the law of talk audio) and A-law.
#pragma once

#include <cstdint>

// the mu-law code of one 16-bit sample
uint8_t linear2ulaw(int16_t pcm);
// the 16-bit sample a mu-law code stands for
int16_t ulaw2linear(uint8_t code);
// the A-law code of one 16-bit sample
uint8_t linear2alaw(int16_t pcm);
// the 16-bit sample an A-law code stands for
int16_t alaw2linear(uint8_t code);

// encodes count samples into count codes; law non-zero mu-law, 0 A-law. count.
int G711Encoder2(const int16_t* samples, uint8_t* codes, int count, int law);
// decodes count codes into count samples; law as above. count.
int G711Decoder2(int16_t* samples, const uint8_t* codes, int count, int law);
