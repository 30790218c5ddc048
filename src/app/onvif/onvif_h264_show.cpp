/*
 * Takes one access unit at a time through recording, decoding, scaling to the frame buffer and an
 * optional snapshot, all under the lock of one shared instance. The state gates the work: start
 * moves it from idle to running, a hand-over is accepted only while running, and stop returns it
 * to idle once the devices are closed. The frame count holds units back until a parameter set has
 * come. Recording, decoding, conversion and snapshot are called through a replaceable record of
 * functions, while the devices are opened and closed directly.
 */
#include "app/onvif/onvif_h264_show.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "app/trace.h"
#include "app/video_service/ip_video_control/decoder/avi_record.h"
#include "app/video_service/ip_video_control/decoder/obj_h264d.h"
#include "app/video_service/ip_video_control/obj_vpe.h"
#include "app/video_service/ip_video_control/obj_vpost.h"
#include "app/video_service/jpegcodec.h"

h264_show_ins_t h264_show_ins;

namespace {

using Lock = std::lock_guard<std::mutex>;

bool SnapshotArmed() { return JpegInfo_Get().state == CAPTURE_RUN; }

std::atomic<const H264ShowEnv*> show_env{nullptr};
const H264ShowEnv& Env()
{
    // Loaded once, so the null test and the dereference see the same pointer even if it is swapped
    // in between.
    const H264ShowEnv* e = show_env.load();
    return e ? *e : H264_SHOW_UNIT_ENV;
}

void CloseAll(h264_show_ins_t& s)
{
    // Runs with the lock held, also after a start that failed part way, so a close here can meet
    // an object that was never opened.
    CloseH264Dec(&s.decoder);
    CloseVpe(&s.vpe);
    CloseVpost(&s.vpost);
}

// the decoded picture (planar 4:2:0, w x h) at 640 x 480, nearest pixel
void ScaleForSnapshot(const uint8_t* src, int w, int h, std::vector<uint8_t>& out)
{
    const int W = H264_SHOW_LINE, H = H264_SHOW_HEIGHT;
    out.resize(size_t(W) * H * 3 / 2);
    // The planes lie back to back: for 640 x 480 the luma starts at 0, the first chroma plane at
    // 307200 and the second at 384000.
    const uint8_t* planes[3] = {src, src + size_t(w) * h, src + size_t(w) * h * 5 / 4};
    uint8_t* dst[3] = {out.data(), out.data() + size_t(W) * H, out.data() + size_t(W) * H * 5 / 4};
    for (int p = 0; p < 3; ++p) {
        const int sw = p ? w / 2 : w, sh = p ? h / 2 : h, dw = p ? W / 2 : W, dh = p ? H / 2 : H;
        for (int r = 0; r < dh; ++r) {
            // The division rounds down, so the index stays inside the source: with 720 source
            // rows, output row 479 reads row 479 * 720 / 480 = 718.
            const uint8_t* line = planes[p] + size_t(r * sh / dh) * sw;
            uint8_t* o = dst[p] + size_t(r) * dw;
            for (int c = 0; c < dw; ++c) o[c] = line[c * sw / dw];
        }
    }
}

}  // namespace

const H264ShowEnv H264_SHOW_UNIT_ENV = {
    .record = API_Recording,
    .decode = DecodeH264,
    .convert = FormatConversion2,
    .snapshot = API_JpegCaptureing,
    .snapshot_armed = SnapshotArmed,
};

void H264Show_SetEnvForTest(const H264ShowEnv* env) { show_env.store(env); }

int H264Show_HasSps(const uint8_t* buf, int len)
{
    if (!buf) return 0;
    // cameras lead their units with a delimiter: the parameter set need not come first
    for (int i = 0; i + 3 < len; ++i)
        if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1) {
            // The low five bits of the byte after the start code are the NAL type: 0x67 & 0x1F is
            // 7. A four-byte start code is found by its last three bytes.
            if ((buf[i + 3] & 0x1F) == 7) return 1;
            // With the loop's own step this skips the three start-code bytes.
            i += 2;
        }
    return 0;
}

void api_h264_show_initial(void)
{
    Lock g(h264_show_ins.lock);
    // Clearing the count of a running stage would drop its units until the next parameter set.
    if (h264_show_ins.state != H264_SHOW_IDLE) return;
    h264_show_ins.frame_count = 0;
}

int api_h264_show_start(int src_width, int src_height, int out_width, int out_height)
{
    h264_show_ins_t& s = h264_show_ins;
    Lock g(s.lock);
    if (s.state != H264_SHOW_IDLE) return -1;
    s.state = H264_SHOW_STARTING;
    s.src_width = src_width;
    s.src_height = src_height;
    s.out_width = out_width;
    s.out_height = out_height;
    s.frame_count = 0;
    // the frame buffer's open also switches it to video (display mode 1)
    bool ok = src_width > 0 && src_height > 0 && out_width > 0 && out_height > 0 && InitVpost(&s.vpost) == 0;
    // Each open runs only if those before it succeeded, and the scaler is given the frame buffer
    // opened above.
    ok = ok && InitVpe2(&s.vpe, &s.vpost, uint32_t(src_width), uint32_t(src_height), uint32_t(out_width),
                        uint32_t(out_height)) == 0;
    ok = ok && InitH264Dec(&s.decoder, uint32_t(src_width), uint32_t(src_height)) == 0;
    if (!ok) {
        TRACE_PRINT("h264_show start %dx%d -> %dx%d failed\n", src_width, src_height, out_width, out_height);
        CloseAll(s);
        s.state = H264_SHOW_IDLE;
        return -1;
    }
    TRACE_PRINT("h264_show_thread_processing...\n");
    s.state = H264_SHOW_RUNNING;
    return 0;
}

void api_h264_show_stop(void)
{
    h264_show_ins_t& s = h264_show_ins;
    {
        Lock g(s.lock);
        if (s.state != H264_SHOW_RUNNING) return;
        // From here new hand-overs and starts are refused, though the lock is free during the
        // wait.
        s.state = H264_SHOW_STOPPING;
    }
    // a hand-over that took the state before us ends first (it holds the lock meanwhile)
    std::this_thread::sleep_for(std::chrono::milliseconds(H264_SHOW_STOP_WAIT_MS));
    Lock g(s.lock);
    CloseAll(s);
    // Set only after the closes, so no start can open devices that are still being closed.
    s.state = H264_SHOW_IDLE;
}

int api_h264_show_dump_buf(const uint8_t* buf, int len)
{
    h264_show_ins_t& s = h264_show_ins;
    if (!buf || len <= 0) return -1;
    Lock g(s.lock);
    if (s.state != H264_SHOW_RUNNING) return -1;
    // A later parameter set also puts the count back to 1, so if that very unit fails to decode,
    // the stage waits again. A failure at a count of 2 or more drops just the one unit.
    if (H264Show_HasSps(buf, len)) s.frame_count = 1;
    if (s.frame_count == 0) return -1;
    const H264ShowEnv& env = Env();
    // Recording comes before decoding, so a unit that then fails to decode has still been offered
    // to the recording.
    env.record(buf, len);
    const int got = env.decode(&s.decoder, buf, uint32_t(len));
    if (got < 0) {
        TRACE_PRINT("frame decode FAIL!\n");
        // nothing decoded since the parameter set: wait for the next one
        if (s.frame_count == 1) s.frame_count = 0;
        return -1;
    }
    s.frame_count++;
    // a unit of parameter sets alone gives no picture: the screen keeps the last one
    if (got == 0) return 0;
    env.convert(&s.vpe, &s.vpost, &s.decoder, uint32_t(s.out_height));
    auto* dec = static_cast<H264DecInfo*>(s.decoder.Data);
    if (!dec) return 0;
    if (s.src_width == H264_SHOW_LINE && s.src_height == H264_SHOW_HEIGHT) {
        // At exactly 640 x 480 the decoder's buffer is passed on without a copy, whether a
        // snapshot is pending or not.
        env.snapshot(dec->OutPutVirBuf, 0);
    } else if (env.snapshot_armed()) {
        // the snapshot takes a 640 x 480 picture: never read past another size's frame
        ScaleForSnapshot(dec->OutPutVirBuf, s.src_width, s.src_height, s.snapshot);
        env.snapshot(s.snapshot.data(), 0);
    }
    return 0;
}

int api_h264_show_just_running(void)
{
    Lock g(h264_show_ins.lock);
    return h264_show_ins.state == H264_SHOW_RUNNING ? 1 : 0;
}
