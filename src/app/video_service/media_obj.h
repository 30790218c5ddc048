// Media handles: an encoder or camera (ENCODE_OBJ_t), a decoder, scaler or frame buffer
// (DECODE_OBJ_t). The caller owns the handle; the module that opens it sets Data to its own
// record and clears it again when it closes.
#pragma once

struct ENCODE_OBJ_t {
    void* Data = nullptr;
};

struct DECODE_OBJ_t {
    void* Data = nullptr;
};
