#pragma once
// The copy of a whole folder tree into another folder, as a mirror on a local or
// mounted drive is copied.

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Copies everything in the folder aSource (used as given, links followed) into the
// folder aTarget (looked up without regard to case, created with its parents where
// missing), as a copy of one entry after another in name order would: files onto the
// entries that match them without regard to case, each with its source's modification
// time. Only files and folders are copied; other entries and links that lead nowhere
// are passed over. A folder reached twice through links, and the target folders
// themselves, are copied once at most. The files of one folder are copied by a few
// threads at once where their order does not matter. A folder that cannot be read or
// created, or a file that cannot be copied, ends the copy with an EVarnError whose
// message names the first such entry in that order.
void CopyFolderTree(const QString& aSource, const QString& aTarget);

// A few threads that share the work of one batch with the thread that hands it in:
// Run returns once every piece is done. Threads start with the first batch big enough
// to be shared and end with the crew.
class TCopyCrew {
public:
    explicit TCopyCrew(unsigned aThreads);
    ~TCopyCrew();
    TCopyCrew(const TCopyCrew&) = delete;
    TCopyCrew& operator=(const TCopyCrew&) = delete;
    // Calls aWork(i) for every i below aCount, in any order and on any of the threads.
    void Run(std::size_t aCount, const std::function<void(std::size_t)>& aWork);

private:
    void Serve();

    unsigned FWanted;
    std::vector<std::thread> FThreads;
    std::mutex FMutex;
    std::condition_variable FWake;
    std::condition_variable FDone;
    const std::function<void(std::size_t)>* FWork = nullptr;
    std::size_t FCount = 0;
    std::atomic<std::size_t> FNext{0};
    std::uint64_t FBatch = 0;
    unsigned FBusy = 0;
    bool FStop = false;
};
