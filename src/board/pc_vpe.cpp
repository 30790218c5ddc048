/*
 * Converts and scales planar 4:2:0 pictures to RGB with libswscale, driven by ioctls on a shared
 * state, vpe_run, under one lock. The engine must be initialised and given a transform before a
 * trigger; the trigger then converts at once and returns the result. The transform stays in force
 * for later triggers, and each job that is run is logged with its result for the query functions
 * at the end.
 */
#include "board/pc_vpe.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <cerrno>
#include <mutex>

namespace {

struct PcVpeRun {
    std::mutex lock;
    bool initialised = false;
    bool have_transform = false;
    vpe_transform_t t{};
    // Wider than the 32-bit values stored here, so that -1 can mean none was given.
    int64_t io_set = -1;
    int64_t mmu_mode = -1;
    std::vector<PcVpeJob> jobs;
    // Kept between jobs, since setting up a scaler is costly and successive pictures often share
    // their sizes and formats.
    SwsContext* sws = nullptr;

    ~PcVpeRun() { sws_freeContext(sws); }
};
PcVpeRun vpe_run;

// Bounds the log in a long run; beyond it the oldest entry makes room for the newest.
constexpr size_t kMaxJobs = 10000;
constexpr uint32_t kMaxSide = 4096;

// The line lengths are summed in 64 bits, so huge offsets cannot wrap round to a small sum and
// pass the limit.
int CheckTransform(const vpe_transform_t& t)
{
    if (t.src_format != VPE_SRC_PLANAR_YUV420) return -EINVAL;
    if (t.dest_format != VPE_DST_PACKET_RGB565 && t.dest_format != VPE_DST_PACKET_RGB888) return -EINVAL;
    if (t.src_width == 0 || t.src_height == 0 || t.dest_width == 0 || t.dest_height == 0) return -EINVAL;
    // lines and offsets the address space can hold
    if (uint64_t(t.src_leftoffset) + t.src_width + t.src_rightoffset > kMaxSide || t.src_height > kMaxSide ||
        uint64_t(t.dest_leftoffset) + t.dest_width + t.dest_rightoffset > kMaxSide || t.dest_height > kMaxSide)
        return -EINVAL;
    if (t.algorithm != VPE_SCALE_DDA && t.algorithm != VPE_SCALE_BILINEAR) return -EINVAL;
    if (t.rotation != VPE_OP_NORMAL) return -EINVAL;
    return 0;
}

int RunJobLocked(const vpe_transform_t& t)
{
    int rc = CheckTransform(t);
    if (rc != 0) return rc;
    // A line in memory includes both margins: offsets of 8 around 640 pixels give 656 bytes of
    // luma and 328 for each chroma plane.
    const size_t ys = size_t(t.src_leftoffset) + t.src_width + t.src_rightoffset;
    // Rounded up, so that an odd last column or line still has its chroma sample: 641 pixels need
    // 321.
    const size_t cs = (ys + 1) / 2;
    const size_t ch = (size_t(t.src_height) + 1) / 2;
    // Each lookup asks for the whole plane, margins included, so an area that is only partly
    // mapped is refused before a pixel is converted.
    auto* y = static_cast<uint8_t*>(DevPhys_Ptr(t.src_addrPacY, ys * t.src_height));
    auto* u = static_cast<uint8_t*>(DevPhys_Ptr(t.src_addrU, cs * ch));
    auto* v = static_cast<uint8_t*>(DevPhys_Ptr(t.src_addrV, cs * ch));
    const int bpp = t.dest_format == VPE_DST_PACKET_RGB888 ? 4 : 2;
    const size_t ds = (size_t(t.dest_leftoffset) + t.dest_width + t.dest_rightoffset) * size_t(bpp);
    auto* d = static_cast<uint8_t*>(DevPhys_Ptr(t.dest_addrPac, ds * t.dest_height));
    if (!y || !u || !v || !d) return -EFAULT;

    const AVPixelFormat dst_fmt = bpp == 4 ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_RGB565LE;
    const int flags = t.algorithm == VPE_SCALE_DDA ? SWS_POINT : SWS_BILINEAR;
    // Returns the same context if nothing changed; otherwise it frees the old one, so the result
    // must replace the stored pointer even when it is null.
    vpe_run.sws = sws_getCachedContext(vpe_run.sws, int(t.src_width), int(t.src_height), AV_PIX_FMT_YUV420P,
                                       int(t.dest_width), int(t.dest_height), dst_fmt, flags, nullptr, nullptr,
                                       nullptr);
    if (!vpe_run.sws) return -EIO;
    // Chroma is halved across, so a left offset of 8 luma pixels is 4 bytes into U and V.
    const uint8_t* src[4] = {y + t.src_leftoffset, u + t.src_leftoffset / 2, v + t.src_leftoffset / 2, nullptr};
    const int src_stride[4] = {int(ys), int(cs), int(cs), 0};
    uint8_t* dst[4] = {d + size_t(t.dest_leftoffset) * size_t(bpp), nullptr, nullptr, nullptr};
    const int dst_stride[4] = {int(ds), 0, 0, 0};
    sws_scale(vpe_run.sws, src, src_stride, 0, int(t.src_height), dst, dst_stride);
    return 0;
}

int VpeIoctlOp(DevFile*, uint32_t request, DevIoctlArg a)
{
    std::lock_guard<std::mutex> g(vpe_run.lock);
    switch (request) {
    case VPE_INIT:
        vpe_run.initialised = true;
        return 0;
    case VPE_IO_SET:
        if (a.block) return -EFAULT;
        vpe_run.io_set = a.value;
        return 0;
    case VPE_SET_MMU_MODE:
        if (a.block) return -EFAULT;
        vpe_run.mmu_mode = a.value;
        return 0;
    case VPE_SET_FORMAT_TRANSFORM: {
        vpe_transform_t t{};
        // Unpacked into a local and stored only once checked, so a refused record leaves the
        // earlier transform in force.
        if (VpeTransform_Unpack(a.block, a.len, &t) < 0) return -EFAULT;
        int rc = CheckTransform(t);
        if (rc != 0) return rc;
        vpe_run.t = t;
        vpe_run.have_transform = true;
        return 0;
    }
    case VPE_TRIGGER: {
        // A trigger that comes too early ends here, before anything is logged.
        if (!vpe_run.initialised || !vpe_run.have_transform) return -EINVAL;
        int rc = RunJobLocked(vpe_run.t);
        if (vpe_run.jobs.size() >= kMaxJobs) vpe_run.jobs.erase(vpe_run.jobs.begin());
        // Logged with its result whether or not the conversion worked, so tests can see failed
        // jobs too.
        vpe_run.jobs.push_back(PcVpeJob{vpe_run.t, rc});
        return rc;
    }
    case VPE_WAIT_INTERRUPT:
        // a trigger converts before it returns
        return vpe_run.initialised ? 0 : -EINVAL;
    }
    return -ENOTTY;
}

// Opening and closing leave vpe_run alone: the transform and the log last until a reset.
int VpeOpenOp(DevFile*) { return 0; }
void VpeCloseOp(DevFile*) {}

// The scaler context is not dropped: it holds no job state, and the next job replaces it if its
// sizes or formats differ.
void VpeResetOp()
{
    std::lock_guard<std::mutex> g(vpe_run.lock);
    vpe_run.initialised = false;
    vpe_run.have_transform = false;
    vpe_run.t = vpe_transform_t{};
    vpe_run.io_set = -1;
    vpe_run.mmu_mode = -1;
    vpe_run.jobs.clear();
}

}  // namespace

const DevDriver kPcVpeDriver = {
    .name = "vpe",
    .open = VpeOpenOp,
    .close = VpeCloseOp,
    .ioctl = VpeIoctlOp,
    .mmap = nullptr,
    .munmap = nullptr,
    .read = nullptr,
    .write = nullptr,
    .reset = VpeResetOp,
};

std::vector<PcVpeJob> PcVpe_Jobs()
{
    std::lock_guard<std::mutex> g(vpe_run.lock);
    // Returned by value, so the caller can go through the log without the lock while further
    // triggers add to it.
    return vpe_run.jobs;
}

int64_t PcVpe_IoSet()
{
    std::lock_guard<std::mutex> g(vpe_run.lock);
    return vpe_run.io_set;
}

int64_t PcVpe_MmuMode()
{
    std::lock_guard<std::mutex> g(vpe_run.lock);
    return vpe_run.mmu_mode;
}
