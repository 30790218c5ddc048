// The per-resource lock list: a resource that is being received (one writer) cannot be read,
// and one that is being read or applied (any number of readers) cannot be received. None of
// the calls waits: a busy resource makes the caller give up at once. Used by the transfer
// server, the resource update and the table pushes.
#pragma once

constexpr unsigned RSSYNC_WRITER = 0xFFFF;  // sync_mode of an entry held by the writer

// 0: the list is empty and ready (any locks still held are forgotten)
int RsSync_Init(void);
// 0 the writer lock of id taken; -1 when id holds any lock (or no memory)
int RsSync_Write(int id);
// 0 one more reader of id; -1 when id is held by the writer
int RsSync_Read(int id);
// 0 the writer lock of id released; -1 when id is not held by the writer
int RsSync_Write_Release(int id);
// 0 one reader of id released; -1 when id has no readers
int RsSync_Read_Release(int id);
// the number of ids holding a lock
int RsSync_EntryCount(void);

// A reader lock held for a scope: ok() tells whether it was taken.
class RsSyncReadGuard {
public:
    explicit RsSyncReadGuard(int id) : id_(id), held_(RsSync_Read(id) == 0) {}
    ~RsSyncReadGuard() { Release(); }
    RsSyncReadGuard(const RsSyncReadGuard&) = delete;
    RsSyncReadGuard& operator=(const RsSyncReadGuard&) = delete;
    bool ok() const { return held_; }
    void Release()
    {
        if (held_) RsSync_Read_Release(id_);
        held_ = false;
    }

private:
    int id_;
    bool held_;
};
