// The "SWITCH" media head of LAN video and talk-audio datagrams, the sender that cuts an
// encoded frame into pieces of at most 1200 bytes, and the receive store that puts pieces
// back together in a fixed pool of ten frame buffers.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t MEDIA_MAGIC_LEN = 6;                   // "SWITCH", no terminating zero
constexpr size_t AV_PACK_HEAD_LEN = 20;                 // the media head behind the magic
constexpr size_t MEDIA_HEAD_LEN = MEDIA_MAGIC_LEN + AV_PACK_HEAD_LEN;  // 26
constexpr uint16_t FRAGMENT_PACK_LEN = 1200;            // nominal piece size
constexpr size_t UDP_FRAGMENT_MAX_LEN = MEDIA_HEAD_LEN + FRAGMENT_PACK_LEN;  // 1226
constexpr uint16_t MEDIA_TYPE_VIDEO = 0x8001;
constexpr uint16_t MEDIA_TYPE_AUDIO = 1;
constexpr int AV_PACK_NODES = 10;
constexpr uint32_t AV_PACK_MAX_FRAME = 240000;
constexpr int AV_PACK_MAX_PIECES = 200;

extern const char kMediaMagic[MEDIA_MAGIC_LEN];  // 'S','W','I','T','C','H'

// The 20-byte media head (bytes 6-25 of a datagram), in memory; on the wire every field is
// little-endian, written by AVPackHead_Pack.
struct AVPackHead {
    uint16_t DataType;      // 0x8001 video, 1 talk audio
    uint16_t FrameNo;
    uint32_t Timestamp;     // ms since the sender's time base
    uint32_t Framelen;      // bytes of the whole frame
    uint16_t TotalPackage;  // pieces of the frame
    uint16_t CurrPackage;   // this piece, 1..TotalPackage
    uint16_t Datalen;       // payload bytes in this datagram
    uint16_t PackLen;       // nominal piece size, 1200
};

// writes the 20 head bytes at out; 20, or -1 when room is below 20
int AVPackHead_Pack(const AVPackHead& h, uint8_t* out, size_t room);
// reads the 20 head bytes at in; 0, or -1 when len is below 20
int AVPackHead_Unpack(const uint8_t* in, size_t len, AVPackHead* h);
// writes "SWITCH" and the head (26 bytes); 26, or -1 when room is below 26
int MediaHead_Pack(const AVPackHead& h, uint8_t* out, size_t room);
// 0 when the first 26 bytes are "SWITCH" and a head (filled in), -1 otherwise
int MediaHead_Unpack(const uint8_t* in, size_t len, AVPackHead* h);

// ---- sending side (the capture and encode thread only) ----

// One outgoing media datagram: the 26-byte head and up to 1200 payload bytes.
struct udp_fragment_t {
    uint8_t bytes[UDP_FRAGMENT_MAX_LEN];
};

// milliseconds of the monotonic clock, as an unsigned 32-bit number
uint32_t GetTickCount(void);
// writes "SWITCH" into the datagram and takes the sender's time base
void init_send_fragment_head(udp_fragment_t* dgram);
// prepares the head of piece 1 of a new frame of len bytes (a new frame number)
void start_send_fragment_head(udp_fragment_t* dgram, uint32_t len);
// copies the current piece from the frame behind the head; its Datalen (send 26 + that)
int pull_send_fragment_data(udp_fragment_t* dgram, const uint8_t* frame);
// advances to the next piece; 0 when there is one, 1 after the last
int prepare_for_next_fragment(udp_fragment_t* dgram);
// the frame counter starts at 1 again (tests only: it runs for the life of the process)
void UdpFragmentSend_ResetForTest(void);

// ---- receiving side ----

// A frame being collected.
struct AVPack {
    uint32_t Timestamp;     // from the first piece received
    uint16_t FrameNo;
    int16_t TotalPackage;   // from the first piece received
    uint8_t PackageReceived[AV_PACK_MAX_PIECES];  // one flag per piece number
    uint32_t Len;           // payload bytes received so far (never above 240,000)
    uint8_t AllReceived;
    uint8_t* Buffer;        // 240,000 bytes, owned by the node
    uint16_t FrameType;     // the DataType
};

struct AVPackNode {
    AVPack pack;
    AVPackNode* llink;
    AVPackNode* rlink;
};

// builds the store of ten nodes (prints "CVideoPackProcessor_InitNode ok")
void CVideoPackProcessor_InitNode(void);
// offers one received datagram; 0 taken (or dropped), -1 refused by the checks
int CVideoPackProcessor_ProcPack(const uint8_t* data, int len);
// waits without a time-out until a complete frame is waiting
void ReleaseSemaphore(void);
// the same with a time-out for loops that also watch a stop state; 0 a frame, -1 none in time
int ReleaseSemaphore_Timed(int ms);
void CVideoPackProcessor_LockNode(void);
void CVideoPackProcessor_UnLockNode(void);
// with the lock held: the oldest complete frame taken out of the store, or null
AVPackNode* CVideoPackProcessor_PickPack(void);
// with the lock held: gives a picked node back to the free list
void CVideoPackProcessor_ReturnNode(AVPackNode* node);
// frees all nodes and buffers (prints "CVideoPackProcessor_ClearNode ok")
void CVideoPackProcessor_ClearNode(void);

// what the store holds, for tests and traces
struct AVPackStoreInfo {
    int nodes;         // nodes built
    int collecting;    // NodeLength
    int complete;      // FullNodeCount
    int free_nodes;
};
AVPackStoreInfo CVideoPackProcessor_Info(void);
