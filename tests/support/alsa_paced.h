// A paced sound device behind the sound layer's table of alsa-lib calls, for talk and
// timing tests (alsa-lib's null device is not paced). Capture delivers 64 frames every
// 8 ms from a source function; playback drains 64 frames every 8 ms into a time-stamped
// sink; calls can be told to fail; either direction can stall; mixer cards hold elements
// with set ranges and record the values they get. The newest object is in force: it installs
// itself on construction and puts back what was there (alsa-lib at last) on destruction.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class AlsaPacedOp {
    Open,
    HwParamsAny,
    SetAccess,
    SetFormat,
    SetChannels,
    SetRate,
    SetPeriodSize,
    SetPeriods,
    GetBufferSize,
    HwParams,
    SwParamsCurrent,
    SetStartThreshold,
    SetStopThreshold,
    SwParams,
    Start,
    Prepare,
    Drain,
    Resume,
    Recover,
    Readi,
    Writei,
    AvailUpdate,
    Status,
    MixerOpen,
    MixerAttach,
    MixerRegister,
    MixerLoad,
    Count,
};

// what the hardware grants; 0 grants what was asked
struct AlsaPacedHw {
    unsigned rate = 0;
    snd_pcm_uframes_t period = 0;
    unsigned periods = 0;
};

struct AlsaPacedWrite {
    int64_t t_us;        // monotonic µs since the stand-in was made
    std::string dev;
    std::vector<int16_t> samples;
};

struct AlsaPacedMixerElem {
    std::string name;
    bool capture_volume = false;
    long capture_min = 0, capture_max = 0;
    bool playback_volume = false;
    long playback_min = 0, playback_max = 0;
    bool capture_switch = false;
    bool playback_switch = false;
    // what was set (-1: nothing)
    long capture_value = -1, playback_value = -1;
    int capture_switch_value = -1, playback_switch_value = -1;
};

class AlsaPaced {
public:
    AlsaPaced();
    ~AlsaPaced();
    AlsaPaced(const AlsaPaced&) = delete;
    AlsaPaced& operator=(const AlsaPaced&) = delete;

    // the sample captured at a frame index (default: a ramp)
    void SetCaptureSource(std::function<int16_t(uint64_t frame)> source);
    // the next `times` calls of op return err
    void Fail(AlsaPacedOp op, int err, int times = 1);
    void SetHw(const AlsaPacedHw& hw);
    // a stalled capture delivers no frames; a stalled playback takes none (a blocking write
    // then blocks until the stall ends or the stream is closed)
    void StallCapture(bool on);
    void StallPlayback(bool on);
    // stalls the playback at a moment its writer waits for room: a stall that lands between
    // a wait that found room and the write would block a writer that a real device would not
    // (room never shrinks without a write). False when nobody waited within ms.
    bool StallPlaybackInWait(int ms);
    // puts the open streams of one direction into a state (XRUN, SUSPENDED)
    void ForceState(snd_pcm_stream_t stream, snd_pcm_state_t state);
    void AddMixerElem(const std::string& card, const AlsaPacedMixerElem& elem);
    // the element as it stands now (a default element when there is none)
    AlsaPacedMixerElem MixerElem(const std::string& card, const std::string& name) const;

    std::vector<AlsaPacedWrite> Sink() const;
    std::vector<int16_t> SinkSamples() const;
    // configuration and recovery calls, one a line ("open default:1 capture nonblock")
    std::vector<std::string> Calls() const;
    bool Called(const std::string& prefix) const;
    int OpenStreams() const;
    uint64_t CapturedFrames() const;
    // waits until the sink holds n samples / n frames were captured; false after ms
    bool WaitSinkSamples(size_t n, int ms) const;
    bool WaitCapturedFrames(uint64_t n, int ms) const;
    bool WaitOpenStreams(int n, int ms) const;

private:
    void* prev_;
};
