// The PC camera behind a gate: while the gate is shut an open of /dev/video0 waits (a camera
// that is slow to start); everything else is the PC camera itself. One gate at a time; its
// state is static, so an open let through after the object is gone finds it still there.
#pragma once

#include <condition_variable>
#include <mutex>

#include "board/dev_layer.h"
#include "board/pc_camera.h"

class GatedCamera {
public:
    GatedCamera()
    {
        static const DevDriver drv = [] {
            DevDriver d = kPcCameraDriver;
            d.name = "gated camera";
            d.open = &GatedCamera::Open;
            return d;
        }();
        SetOpen(false);
        DevLayer_RegisterForTest("/dev/video0", &drv);
    }
    ~GatedCamera() { SetOpen(true); }
    static void SetOpen(bool open)
    {
        std::lock_guard<std::mutex> g(lock_);
        open_ = open;
        cv_.notify_all();
    }
    // opens now waiting at the gate
    static int Waiting()
    {
        std::lock_guard<std::mutex> g(lock_);
        return waiting_;
    }

private:
    static int Open(DevFile* f)
    {
        {
            std::unique_lock<std::mutex> l(lock_);
            waiting_++;
            cv_.wait(l, [] { return open_; });
            waiting_--;
        }
        return kPcCameraDriver.open ? kPcCameraDriver.open(f) : 0;
    }
    static inline std::mutex lock_;
    static inline std::condition_variable cv_;
    static inline bool open_ = true;
    static inline int waiting_ = 0;
};
