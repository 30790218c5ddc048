/*
 * Cuts encoded video frames into numbered datagrams and, at the receiving end, puts such datagrams
 * back together in a fixed pool of buffers. A sender calls init_send_fragment_head for the time
 * base, start_send_fragment_head per frame, then alternates pull_send_fragment_data and
 * prepare_for_next_fragment until the latter returns 1; one global record keeps the position
 * between these calls. On the other side ProcPack files pieces into nodes that move between a free
 * list and a collecting list, and posts a semaphore when a frame is whole. The reader waits on
 * that semaphore, takes the node lock, picks the frame and later returns its node under the lock.
 */
#include "app/video_service/udp_fragment_opt.h"

#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "app/trace.h"
#include "app/byte_order.h"
#include "os/os_q.h"

const char kMediaMagic[MEDIA_MAGIC_LEN] = {'S', 'W', 'I', 'T', 'C', 'H'};

namespace {

// ---- sender ----

struct FragmentSend_Run {
    uint32_t m_send_tick = 0;     // time base
    int32_t m_usFragOffset = 0;   // offset of the current piece in the frame
    // True before a frame is started, so prepare_for_next_fragment then reports the end instead of
    // advancing an empty head.
    bool m_bLastFragment = true;
    AVPackHead head{};
};
// No lock guards this record; only the frame counter is atomic. The sending calls for one frame
// must therefore come from one thread and must not be mixed with those for another frame.
FragmentSend_Run fragment_send_run;
// process-wide frame counter: starts at 1, never reset while the process runs
std::atomic<uint32_t> fragment_frame_counter{1};

void WriteSendHead(udp_fragment_t* dgram)
{
    MediaHead_Pack(fragment_send_run.head, dgram->bytes, sizeof dgram->bytes);
}

// ---- receive store ----

struct NodeList {
    AVPackNode* head = nullptr;
    AVPackNode* tail = nullptr;
};

// The links live inside the node, so a node can be in one list at a time and must be unlinked
// before it is appended elsewhere.
void ListAppend(NodeList* l, AVPackNode* n)
{
    n->rlink = nullptr;
    n->llink = l->tail;
    if (l->tail) l->tail->rlink = n;
    else l->head = n;
    l->tail = n;
}

// The node must be in the list passed here: at either end, that list's head or tail is what gets
// moved. Unlinking a sole node leaves both null.
void ListUnlink(NodeList* l, AVPackNode* n)
{
    if (n->llink) n->llink->rlink = n->rlink;
    else l->head = n->rlink;
    if (n->rlink) n->rlink->llink = n->llink;
    else l->tail = n->llink;
    n->llink = n->rlink = nullptr;
}

// Owns a node together with the frame buffer that its pack.Buffer points to, so the two are freed
// together.
struct OwnedNode {
    std::unique_ptr<AVPackNode> node;
    std::unique_ptr<uint8_t[]> buffer;
};

// The lock guards the lists and counters. The semaphore is waited on without it, as ProcPack needs
// the lock to complete a frame.
struct PackStore_Run {
    std::mutex m_node_lock;
    sem_t m_sem_node;          // complete frames not yet taken
    bool built = false;
    NodeList Root;             // collecting, in the order the first piece arrived
    NodeList UnUsedRoot;       // free
    int NodeLength = 0;
    // Complete frames still in Root; NodeLength also counts the incomplete ones.
    int FullNodeCount = 0;
    int free_count = 0;
    // Ownership stays here whichever list a node is in, and also while a reader holds it; the
    // lists carry plain pointers.
    OwnedNode owned[AV_PACK_NODES];
    int owned_count = 0;

    PackStore_Run() { sem_init(&m_sem_node, 0, 0); }
};
PackStore_Run pack_store_run;

// Takes back posts for frames that are being thrown away, so that a later wait does not wake for a
// frame that is gone.
void DrainSemaphore()
{
    while (sem_trywait(&pack_store_run.m_sem_node) == 0) {
    }
}

bool FrameComplete(const AVPack& p)
{
    for (int i = 0; i < p.TotalPackage; i++)
        if (!p.PackageReceived[i]) return false;
    return true;
}

// Must run once per frame: the count and the semaphore rise together, and a second call would
// announce a frame that PickPack cannot deliver.
void MarkComplete(AVPack* p)
{
    p->AllReceived = 1;
    pack_store_run.FullNodeCount++;
    sem_post(&pack_store_run.m_sem_node);
}

// Leaves FullNodeCount alone, so it is meant for incomplete frames; PickPack and TakeFreeNode
// check AllReceived before calling it.
void MoveToFree(AVPackNode* n)
{
    ListUnlink(&pack_store_run.Root, n);
    pack_store_run.NodeLength--;
    ListAppend(&pack_store_run.UnUsedRoot, n);
    pack_store_run.free_count++;
}

// a free node for a new frame; when all are collecting, the oldest incomplete frame is given
// up so that reassembly can never stall with ten frames that will not complete
AVPackNode* TakeFreeNode()
{
    PackStore_Run& s = pack_store_run;
    if (!s.UnUsedRoot.head) {
        AVPackNode* oldest = s.Root.head;
        while (oldest && oldest->pack.AllReceived) oldest = oldest->rlink;
        if (!oldest) return nullptr;  // all complete and waiting to be taken
        MoveToFree(oldest);
    }
    AVPackNode* n = s.UnUsedRoot.head;
    ListUnlink(&s.UnUsedRoot, n);
    s.free_count--;
    return n;
}

// The caller holds m_node_lock. Nodes a reader has picked are freed as well, so their buffers must
// not be used after this.
void ClearLocked()
{
    PackStore_Run& s = pack_store_run;
    for (int i = 0; i < s.owned_count; i++) s.owned[i] = OwnedNode{};
    s.owned_count = 0;
    s.Root = NodeList{};
    s.UnUsedRoot = NodeList{};
    s.NodeLength = s.FullNodeCount = s.free_count = 0;
    s.built = false;
    DrainSemaphore();
}

}  // namespace

// Writes field by field at fixed offsets, so neither struct padding nor the byte order of the host
// reaches the wire.
int AVPackHead_Pack(const AVPackHead& h, uint8_t* out, size_t room)
{
    if (!out || room < AV_PACK_HEAD_LEN) return -1;
    PutLe16(out + 0, h.DataType);
    PutLe16(out + 2, h.FrameNo);
    PutLe32(out + 4, h.Timestamp);
    PutLe32(out + 8, h.Framelen);
    PutLe16(out + 12, h.TotalPackage);
    PutLe16(out + 14, h.CurrPackage);
    PutLe16(out + 16, h.Datalen);
    PutLe16(out + 18, h.PackLen);
    return int(AV_PACK_HEAD_LEN);
}

int AVPackHead_Unpack(const uint8_t* in, size_t len, AVPackHead* h)
{
    if (!in || !h || len < AV_PACK_HEAD_LEN) return -1;
    h->DataType = GetLe16(in + 0);
    h->FrameNo = GetLe16(in + 2);
    h->Timestamp = GetLe32(in + 4);
    h->Framelen = GetLe32(in + 8);
    h->TotalPackage = GetLe16(in + 12);
    h->CurrPackage = GetLe16(in + 14);
    h->Datalen = GetLe16(in + 16);
    h->PackLen = GetLe16(in + 18);
    return 0;
}

int MediaHead_Pack(const AVPackHead& h, uint8_t* out, size_t room)
{
    // This check also covers the inner call, which gets at least 20 bytes of room, so its result
    // needs no test.
    if (!out || room < MEDIA_HEAD_LEN) return -1;
    memcpy(out, kMediaMagic, MEDIA_MAGIC_LEN);
    AVPackHead_Pack(h, out + MEDIA_MAGIC_LEN, room - MEDIA_MAGIC_LEN);
    return int(MEDIA_HEAD_LEN);
}

int MediaHead_Unpack(const uint8_t* in, size_t len, AVPackHead* h)
{
    if (!in || len < MEDIA_HEAD_LEN) return -1;
    if (memcmp(in, kMediaMagic, MEDIA_MAGIC_LEN) != 0) return -1;
    return AVPackHead_Unpack(in + MEDIA_MAGIC_LEN, len - MEDIA_MAGIC_LEN, h);
}

// ---- sending side ----

uint32_t GetTickCount(void) { return uint32_t(os_monotonic_ms()); }

// Timestamps of later frames count from this moment. A null datagram still sets the time base.
void init_send_fragment_head(udp_fragment_t* dgram)
{
    if (dgram) memcpy(dgram->bytes, kMediaMagic, MEDIA_MAGIC_LEN);
    fragment_send_run.m_send_tick = GetTickCount();
}

void start_send_fragment_head(udp_fragment_t* dgram, uint32_t len)
{
    FragmentSend_Run& s = fragment_send_run;
    AVPackHead& h = s.head;
    // The counter has 32 bits but the head carries the low 16, so after frame 65535 comes 0.
    h.FrameNo = uint16_t(fragment_frame_counter.fetch_add(1));
    h.DataType = MEDIA_TYPE_VIDEO;
    h.Timestamp = GetTickCount() - s.m_send_tick;  // modulo 2^32, as the field holds it
    h.Framelen = len;
    h.PackLen = FRAGMENT_PACK_LEN;
    // Rounds up: 3000 bytes give (3000 + 1199) / 1200 = 3 pieces, of 1200, 1200 and 600 bytes,
    // while 2400 give exactly 2.
    h.TotalPackage = uint16_t((len + FRAGMENT_PACK_LEN - 1) / FRAGMENT_PACK_LEN);
    h.CurrPackage = 1;
    s.m_usFragOffset = 0;
    if (len <= FRAGMENT_PACK_LEN) {
        h.Datalen = uint16_t(len);
        s.m_bLastFragment = true;
    } else {
        h.Datalen = FRAGMENT_PACK_LEN;
        s.m_bLastFragment = false;
    }
    if (dgram) WriteSendHead(dgram);
}

// Writes the head again before the payload, so a caller may use a different datagram for each
// piece. The frame must be the one whose length was given to start_send_fragment_head, as the copy
// starts at the stored offset.
int pull_send_fragment_data(udp_fragment_t* dgram, const uint8_t* frame)
{
    const FragmentSend_Run& s = fragment_send_run;
    if (!dgram) return 0;
    WriteSendHead(dgram);
    if (frame && s.head.Datalen)
        memcpy(dgram->bytes + MEDIA_HEAD_LEN, frame + s.m_usFragOffset, s.head.Datalen);
    return s.head.Datalen;
}

int prepare_for_next_fragment(udp_fragment_t* dgram)
{
    FragmentSend_Run& s = fragment_send_run;
    AVPackHead& h = s.head;
    if (s.m_bLastFragment) return 1;
    // Datalen still belongs to the piece just sent, so the offset must move before Datalen is
    // replaced. For 3000 bytes the offset goes 0, 1200, 2400, and the last piece gets 3000 - 2400
    // = 600.
    s.m_usFragOffset += h.Datalen;
    h.CurrPackage++;
    if (h.CurrPackage < h.TotalPackage) {
        h.Datalen = h.PackLen;
    } else {
        h.Datalen = uint16_t(h.Framelen - uint32_t(s.m_usFragOffset));
        s.m_bLastFragment = true;
    }
    if (dgram) WriteSendHead(dgram);
    return 0;
}

void UdpFragmentSend_ResetForTest(void)
{
    fragment_frame_counter.store(1);
    fragment_send_run = FragmentSend_Run{};
}

// ---- receiving side ----

void CVideoPackProcessor_InitNode(void)
{
    PackStore_Run& s = pack_store_run;
    std::lock_guard<std::mutex> g(s.m_node_lock);
    // Clearing first lets the store be built again without leaking the earlier nodes or keeping
    // their posts.
    ClearLocked();
    for (int i = 0; i < AV_PACK_NODES; i++) {
        std::unique_ptr<AVPackNode> node(new (std::nothrow) AVPackNode{});
        if (!node) {
            TRACE_PRINT("malloc fail 0\n");
            // A failed allocation only makes the pool smaller. owned_count rises after both
            // allocations succeed, so the used entries of owned stay contiguous.
            continue;
        }
        std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[AV_PACK_MAX_FRAME]);
        if (!buf) {
            TRACE_PRINT("malloc fail 1\n");
            continue;
        }
        node->pack.Buffer = buf.get();
        ListAppend(&s.UnUsedRoot, node.get());
        s.free_count++;
        s.owned[s.owned_count].node = std::move(node);
        s.owned[s.owned_count].buffer = std::move(buf);
        s.owned_count++;
    }
    s.built = true;
    TRACE_PRINT("CVideoPackProcessor_InitNode ok\n");
}

int CVideoPackProcessor_ProcPack(const uint8_t* data, int len)
{
    // A datagram with a head but no payload is refused too.
    if (!data || len <= int(MEDIA_HEAD_LEN)) return -1;
    AVPackHead h;
    if (MediaHead_Unpack(data, size_t(len), &h) != 0) return -1;
    if (h.DataType != MEDIA_TYPE_VIDEO || h.Framelen > AV_PACK_MAX_FRAME || h.CurrPackage < 1 ||
        h.TotalPackage < 1 || h.CurrPackage > h.TotalPackage || h.TotalPackage > AV_PACK_MAX_PIECES)
        return -1;

    PackStore_Run& s = pack_store_run;
    std::lock_guard<std::mutex> g(s.m_node_lock);
    if (!s.built) return -1;
    if (s.FullNodeCount > AV_PACK_MAX_PIECES) return -1;

    // the datagram's length decides the payload, not Datalen
    const uint8_t* payload = data + MEDIA_HEAD_LEN;
    uint32_t plen = uint32_t(len) - uint32_t(MEDIA_HEAD_LEN);
    // Piece numbers start at 1: piece 3 with a PackLen of 1200 lands at 2400. Piece 200 starts at
    // 238800 and just fits, ending at 240000.
    uint32_t offset = uint32_t(h.CurrPackage - 1) * h.PackLen;
    // The offset is tested first so that the unsigned subtraction cannot wrap.
    if (offset > AV_PACK_MAX_FRAME || plen > AV_PACK_MAX_FRAME - offset) return 0;
    int piece = h.CurrPackage - 1;

    AVPackNode* n = s.Root.head;
    while (n && n->pack.FrameNo != h.FrameNo) n = n->rlink;
    if (n) {
        AVPack& p = n->pack;
        if (p.PackageReceived[piece]) return 0;  // duplicate
        // the reader copies Len bytes out of the buffer: pieces of odd sizes must not add
        // up beyond it
        if (plen > AV_PACK_MAX_FRAME - p.Len) return 0;
        p.PackageReceived[piece] = 1;
        p.Len += plen;
        memcpy(p.Buffer + offset, payload, plen);
        // a frame counts as complete once, whatever arrives for it later
        if (!p.AllReceived && FrameComplete(p)) MarkComplete(&p);
        return 0;
    }

    n = TakeFreeNode();
    if (!n) return 0;
    AVPack& p = n->pack;
    // A recycled node still carries the flags of its former frame, which would make missing pieces
    // look received.
    memset(p.PackageReceived, 0, sizeof p.PackageReceived);
    p.AllReceived = 0;
    p.FrameType = h.DataType;
    p.FrameNo = h.FrameNo;
    p.TotalPackage = int16_t(h.TotalPackage);
    p.Timestamp = h.Timestamp;
    p.PackageReceived[piece] = 1;
    p.Len = plen;
    memcpy(p.Buffer + offset, payload, plen);
    ListAppend(&s.Root, n);
    s.NodeLength++;
    // A frame of a single piece is complete right here.
    if (FrameComplete(p)) MarkComplete(&p);
    return 0;
}

void ReleaseSemaphore(void)
{
    // A signal can interrupt the wait without a frame being there, so EINTR waits again.
    while (sem_wait(&pack_store_run.m_sem_node) != 0 && errno == EINTR) {
    }
}

int ReleaseSemaphore_Timed(int ms)
{
    // Zero or a negative time becomes a wait of 1 ms.
    if (ms <= 0) ms = 1;
    return sem_wait_ex2(&pack_store_run.m_sem_node, ms) == 0 ? 0 : -1;
}

// The mutex is not recursive: between this and UnLockNode the same thread must not call ProcPack,
// InitNode, ClearNode or Info, which lock it themselves.
void CVideoPackProcessor_LockNode(void) { pack_store_run.m_node_lock.lock(); }

void CVideoPackProcessor_UnLockNode(void) { pack_store_run.m_node_lock.unlock(); }

// Call it after a semaphore wait has succeeded: with no complete frame in Root, the loop gives up
// everything being collected and the result is null. With frame 7 incomplete ahead of a complete
// 8, node 7 goes to the free list and 8 is returned. The picked node is in neither list, so
// ProcPack cannot reuse it until it is returned.
AVPackNode* CVideoPackProcessor_PickPack(void)
{
    PackStore_Run& s = pack_store_run;
    if (!s.built) return nullptr;
    // older frames still missing pieces are given up
    while (s.Root.head && !s.Root.head->pack.AllReceived) MoveToFree(s.Root.head);
    AVPackNode* n = s.Root.head;
    if (!n) return nullptr;
    ListUnlink(&s.Root, n);
    s.NodeLength--;
    s.FullNodeCount--;
    return n;
}

void CVideoPackProcessor_ReturnNode(AVPackNode* node)
{
    PackStore_Run& s = pack_store_run;
    if (!node || !s.built) return;
    bool ours = false;
    // Compares addresses only, so a pointer to a node already freed is not followed.
    for (int i = 0; i < s.owned_count; i++) ours = ours || s.owned[i].node.get() == node;
    if (!ours) return;  // a node of a store that was cleared since
    ListAppend(&s.UnUsedRoot, node);
    s.free_count++;
}

void CVideoPackProcessor_ClearNode(void)
{
    {
        std::lock_guard<std::mutex> g(pack_store_run.m_node_lock);
        ClearLocked();
    }
    TRACE_PRINT("CVideoPackProcessor_ClearNode ok\n");
}

// Taken under the lock, so the four numbers fit together. Nodes held by a reader are in neither
// list count: 10 nodes with 3 collecting and 6 free means 1 is held.
AVPackStoreInfo CVideoPackProcessor_Info(void)
{
    PackStore_Run& s = pack_store_run;
    std::lock_guard<std::mutex> g(s.m_node_lock);
    return AVPackStoreInfo{s.owned_count, s.NodeLength, s.FullNodeCount, s.free_count};
}
