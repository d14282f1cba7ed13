#pragma once
// A disk that is full after a given number of bytes per file, for this process:
// RLIMIT_FSIZE makes every write beyond the limit fail with EFBIG, as a full disk
// fails with ENOSPC. SIGXFSZ, which would end the process, is ignored meanwhile.

#include <csignal>
#include <sys/resource.h>

class TFileSizeLimit {
public:
    explicit TFileSizeLimit(rlim_t aBytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &FSaved);
        FSavedHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = FSaved;
        limit.rlim_cur = aBytes;
        FActive = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~TFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &FSaved);
        std::signal(SIGXFSZ, FSavedHandler);
    }
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

    bool Active() const { return FActive; }

private:
    struct rlimit FSaved {};
    void (*FSavedHandler)(int) = SIG_DFL;
    bool FActive = false;
};
