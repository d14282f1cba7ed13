// Definitions of the libcurl functions that the FTP access calls. Each forwards to the
// library loaded on first use. A function that starts work (global set-up, a new
// handle or URL) raises EVarnError when the library cannot be loaded; the functions
// that release something do nothing then, as nothing was made.

#define CURL_DISABLE_TYPECHECK
#include "server/uCurlLibrary.h"

#include "platform/uLibraryFunctions.h"
#include "platform/uSysUtils.h"

#include <QLibrary>

#include <cstdarg>
#include <mutex>

#include <curl/curl.h>

namespace {

// One pointer per libcurl entry point, typed by decltype of curl.h's own declaration so each
// forwarded call is checked against it. All stay null until Load binds them, and only Load writes
// them.
struct TCurlFunctions {
    decltype(&curl_global_init) GlobalInit = nullptr;
    decltype(&curl_easy_init) EasyInit = nullptr;
    decltype(&curl_easy_setopt) EasySetopt = nullptr;
    decltype(&curl_easy_perform) EasyPerform = nullptr;
    decltype(&curl_easy_getinfo) EasyGetinfo = nullptr;
    decltype(&curl_easy_cleanup) EasyCleanup = nullptr;
    decltype(&curl_easy_strerror) EasyStrerror = nullptr;
    decltype(&curl_free) Free = nullptr;
    decltype(&curl_multi_init) MultiInit = nullptr;
    decltype(&curl_multi_add_handle) MultiAddHandle = nullptr;
    decltype(&curl_multi_remove_handle) MultiRemoveHandle = nullptr;
    decltype(&curl_multi_perform) MultiPerform = nullptr;
    decltype(&curl_multi_poll) MultiPoll = nullptr;
    decltype(&curl_multi_wait) MultiWait = nullptr;
    decltype(&curl_multi_timeout) MultiTimeout = nullptr;
    decltype(&curl_multi_info_read) MultiInfoRead = nullptr;
    decltype(&curl_multi_cleanup) MultiCleanup = nullptr;
    decltype(&curl_slist_append) SlistAppend = nullptr;
    decltype(&curl_slist_free_all) SlistFreeAll = nullptr;
    decltype(&curl_url) Url = nullptr;
    decltype(&curl_url_get) UrlGet = nullptr;
    decltype(&curl_url_set) UrlSet = nullptr;
    decltype(&curl_url_cleanup) UrlCleanup = nullptr;
};

// gLock guards gTried, gLoaded and gError. Every reader of these three takes it, except Curl,
// which reads gError after Load has returned.
std::mutex gLock;
// Set on the first attempt whatever its outcome, so a failed load is never retried. Later calls
// get the same false and the same gError.
bool gTried = false;
bool gLoaded = false;
QString gError;
TCurlFunctions gCurl;

// Returns whether every function is bound, trying at most once per run.
bool Load()
{
    std::lock_guard lock(gLock);
    if (gTried)
        return gLoaded;
    gTried = true;
    // The library stays loaded for the rest of the run.
    static QLibrary library;
    // Asks QLibrary for the versioned name of libcurl, major version 4, instead of whatever
    // unversioned file happens to be present.
    library.setFileNameAndVersion(QStringLiteral("curl"), 4);
    if (!library.load()) {
        gError = library.errorString();
        return false;
    }
    TCurlFunctions& f = gCurl;
    // The && chain stops at the first name that cannot be bound, and gError goes to each bind for
    // its reason. If one fails, gLoaded stays false even though the library is loaded and earlier
    // pointers are set. Loaded then still returns null.
    gLoaded = BindLibraryFunction(library, f.GlobalInit, "curl_global_init", gError)
              && BindLibraryFunction(library, f.EasyInit, "curl_easy_init", gError)
              && BindLibraryFunction(library, f.EasySetopt, "curl_easy_setopt", gError)
              && BindLibraryFunction(library, f.EasyPerform, "curl_easy_perform", gError)
              && BindLibraryFunction(library, f.EasyGetinfo, "curl_easy_getinfo", gError)
              && BindLibraryFunction(library, f.EasyCleanup, "curl_easy_cleanup", gError)
              && BindLibraryFunction(library, f.EasyStrerror, "curl_easy_strerror", gError)
              && BindLibraryFunction(library, f.Free, "curl_free", gError)
              && BindLibraryFunction(library, f.MultiInit, "curl_multi_init", gError)
              && BindLibraryFunction(library, f.MultiAddHandle, "curl_multi_add_handle", gError)
              && BindLibraryFunction(library, f.MultiRemoveHandle, "curl_multi_remove_handle", gError)
              && BindLibraryFunction(library, f.MultiPerform, "curl_multi_perform", gError)
              && BindLibraryFunction(library, f.MultiPoll, "curl_multi_poll", gError)
              && BindLibraryFunction(library, f.MultiWait, "curl_multi_wait", gError)
              && BindLibraryFunction(library, f.MultiTimeout, "curl_multi_timeout", gError)
              && BindLibraryFunction(library, f.MultiInfoRead, "curl_multi_info_read", gError)
              && BindLibraryFunction(library, f.MultiCleanup, "curl_multi_cleanup", gError)
              && BindLibraryFunction(library, f.SlistAppend, "curl_slist_append", gError)
              && BindLibraryFunction(library, f.SlistFreeAll, "curl_slist_free_all", gError)
              && BindLibraryFunction(library, f.Url, "curl_url", gError)
              && BindLibraryFunction(library, f.UrlGet, "curl_url_get", gError)
              && BindLibraryFunction(library, f.UrlSet, "curl_url_set", gError)
              && BindLibraryFunction(library, f.UrlCleanup, "curl_url_cleanup", gError);
    return gLoaded;
}

// The functions, for a call that starts work: raises EVarnError without the library.
const TCurlFunctions& Curl()
{
    // Load runs on each call but returns the cached outcome after the first. A missing library
    // therefore raises the same message every time.
    if (!Load())
        throw EVarnError(QStringLiteral("Der FTP-Zugang ist nicht verfügbar: libcurl kann nicht geladen werden. ")
                         + gError);
    return gCurl;
}

// The functions once loaded, for a call that releases something; null before.
const TCurlFunctions* Loaded()
{
    // Never triggers a load. A release before any successful start finds null and does nothing.
    std::lock_guard lock(gLock);
    return gLoaded ? &gCurl : nullptr;
}

} // namespace

// Lets a caller learn in advance whether the FTP access can work, without having to catch
// EVarnError.
bool LoadCurlLibrary(QString* aError)
{
    const bool loaded = Load();
    if (!loaded && aError) {
        // gError is copied under the lock because Load writes it under the same lock.
        std::lock_guard lock(gLock);
        *aError = gError;
    }
    return loaded;
}

extern "C" {

// This is usually the first call of the FTP access (InitCurlOnce in the TFTPClient constructor). A
// missing library therefore surfaces there as EVarnError.
CURLcode curl_global_init(long flags)
{
    return Curl().GlobalInit(flags);
}

CURL* curl_easy_init(void)
{
    return Curl().EasyInit();
}

// The option and info arguments arrive as the ints that their enums are passed as:
// the list of the variable arguments starts after a parameter of a type that needs no
// promotion, and the library's own functions get them back as their enums.
CURLcode EasySetoptEntry(CURL* curl, int option, ...) __asm__("curl_easy_setopt");
// The __asm__ labels give both definitions the exported C names. Their C++ declarations, which
// take int, then do not clash with curl.h's declarations, which take the enums.
CURLcode EasyGetinfoEntry(CURL* curl, int info, ...) __asm__("curl_easy_getinfo");

CURLcode EasySetoptEntry(CURL* curl, int option, ...)
{
    // The value's type follows from the option's number range, as libcurl's own.
    const auto f = Curl().EasySetopt;
    const auto name = static_cast<CURLoption>(option);
    va_list args;
    va_start(args, option);
    CURLcode result;
    // The option's number picks the type of its argument. For example, CURLOPT_BUFFERSIZE lies
    // below CURLOPTTYPE_OBJECTPOINT and is read as long. CURLOPT_URL and the callback options lie
    // in the next two ranges and are read as void*.
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = f(curl, name, va_arg(args, long));
    } else if (option < CURLOPTTYPE_OFF_T) {
        result = f(curl, name, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_BLOB) {
        // For instance CURLOPT_INFILESIZE_LARGE, which Perform passes as a curl_off_t. Reading it
        // as long would take the wrong width where long is narrower.
        result = f(curl, name, va_arg(args, curl_off_t));
    } else {
        // Blob options and anything above also take a pointer.
        result = f(curl, name, va_arg(args, void*));
    }
    va_end(args);
    return result;
}

CURLcode curl_easy_perform(CURL* curl)
{
    return Curl().EasyPerform(curl);
}

CURLcode EasyGetinfoEntry(CURL* curl, int info, ...)
{
    // Every result is written through one pointer.
    const auto f = Curl().EasyGetinfo;
    va_list args;
    va_start(args, info);
    // The pointer's real target depends on info. It is long* for CURLINFO_NUM_CONNECTS, char** for
    // CURLINFO_FTP_ENTRY_PATH and curl_socket_t* for CURLINFO_ACTIVESOCKET, as the FTP client
    // passes them.
    void* target = va_arg(args, void*);
    va_end(args);
    return f(curl, static_cast<CURLINFO>(info), target);
}

void curl_easy_cleanup(CURL* curl)
{
    // No handle can exist without the library, so there is nothing to release.
    if (const TCurlFunctions* f = Loaded())
        f->EasyCleanup(curl);
}

const char* curl_easy_strerror(CURLcode code)
{
    if (const TCurlFunctions* f = Loaded())
        return f->EasyStrerror(code);
    // A text of its own, so callers that format the result always get a string.
    return "libcurl not loaded";
}

void curl_free(void* p)
{
    if (const TCurlFunctions* f = Loaded())
        f->Free(p);
}

CURLM* curl_multi_init(void)
{
    return Curl().MultiInit();
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl)
{
    return Curl().MultiAddHandle(multi, curl);
}

// Without the library no multi handle was ever made. The call reports a bad handle instead of
// raising.
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl)
{
    if (const TCurlFunctions* f = Loaded())
        return f->MultiRemoveHandle(multi, curl);
    return CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running)
{
    return Curl().MultiPerform(multi, running);
}

// Forwarded unchanged. RunTransfer uses it with a one-millisecond time-out to yield the processor.
CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int extraCount, int timeoutMs, int* count)
{
    return Curl().MultiPoll(multi, extra, extraCount, timeoutMs, count);
}

CURLMcode curl_multi_wait(CURLM* multi, struct curl_waitfd extra[], unsigned int extraCount, int timeoutMs, int* count)
{
    return Curl().MultiWait(multi, extra, extraCount, timeoutMs, count);
}

CURLMcode curl_multi_timeout(CURLM* multi, long* timeoutMs)
{
    return Curl().MultiTimeout(multi, timeoutMs);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued)
{
    return Curl().MultiInfoRead(multi, queued);
}

CURLMcode curl_multi_cleanup(CURLM* multi)
{
    if (const TCurlFunctions* f = Loaded())
        return f->MultiCleanup(multi);
    // Same answer as remove_handle: nothing was created, so there is nothing to clean up.
    return CURLM_BAD_HANDLE;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text)
{
    // Starts work. Building a command list with the library missing raises EVarnError like any
    // other start.
    return Curl().SlistAppend(list, text);
}

void curl_slist_free_all(struct curl_slist* list)
{
    if (const TCurlFunctions* f = Loaded())
        f->SlistFreeAll(list);
}

CURLU* curl_url(void)
{
    // MakeUrl calls this first, so a missing library stops URL building before any part is set.
    return Curl().Url();
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** value, unsigned int flags)
{
    return Curl().UrlGet(url, part, value, flags);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* value, unsigned int flags)
{
    return Curl().UrlSet(url, part, value, flags);
}

void curl_url_cleanup(CURLU* url)
{
    // Pairs with curl_url. It does nothing when no URL handle could have been made.
    if (const TCurlFunctions* f = Loaded())
        f->UrlCleanup(url);
}

} // extern "C"
