// Definitions of the libssh functions that the SFTP access calls. Each forwards to the
// library loaded on first use. A function that starts work raises EVarnError when the
// library cannot be loaded; the functions that release something do nothing then, as
// nothing was made, and the settings of the library's log have nothing to set.

#include "server/uSSHLibrary.h"

#include "platform/uLibraryFunctions.h"
#include "platform/uSysUtils.h"

#include <QLibrary>

#include <atomic>
#include <mutex>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

// Every function of the library that the SFTP access calls.
#define VARN_SSH_FUNCTIONS(X)                                                                                          \
    X(sftp_attributes_free)                                                                                            \
    X(sftp_canonicalize_path)                                                                                          \
    X(sftp_closedir)                                                                                                   \
    X(sftp_dir_eof)                                                                                                    \
    X(sftp_extensions_get_count)                                                                                       \
    X(sftp_extensions_get_data)                                                                                        \
    X(sftp_extensions_get_name)                                                                                        \
    X(sftp_free)                                                                                                       \
    X(sftp_get_error)                                                                                                  \
    X(sftp_init)                                                                                                       \
    X(sftp_new_channel)                                                                                                \
    X(sftp_opendir)                                                                                                    \
    X(sftp_readdir)                                                                                                    \
    X(sftp_stat)                                                                                                       \
    X(ssh_channel_free)                                                                                                \
    X(ssh_channel_is_closed)                                                                                           \
    X(ssh_channel_is_eof)                                                                                              \
    X(ssh_channel_new)                                                                                                 \
    X(ssh_channel_open_session)                                                                                        \
    X(ssh_channel_poll)                                                                                                \
    X(ssh_channel_read)                                                                                                \
    X(ssh_channel_request_sftp)                                                                                        \
    X(ssh_channel_write)                                                                                               \
    X(ssh_clean_pubkey_hash)                                                                                           \
    X(ssh_connect)                                                                                                     \
    X(ssh_disconnect)                                                                                                  \
    X(ssh_free)                                                                                                        \
    X(ssh_get_cipher_in)                                                                                               \
    X(ssh_get_error)                                                                                                   \
    X(ssh_get_fd)                                                                                                      \
    X(ssh_get_publickey_hash)                                                                                          \
    X(ssh_get_server_publickey)                                                                                        \
    X(ssh_get_status)                                                                                                  \
    X(ssh_init)                                                                                                        \
    X(ssh_is_connected)                                                                                                \
    X(ssh_key_cmp)                                                                                                     \
    X(ssh_key_free)                                                                                                    \
    X(ssh_key_type)                                                                                                    \
    X(ssh_key_type_from_name)                                                                                          \
    X(ssh_key_type_to_char)                                                                                            \
    X(ssh_new)                                                                                                         \
    X(ssh_options_set)                                                                                                 \
    X(ssh_pki_export_pubkey_base64)                                                                                    \
    X(ssh_pki_import_pubkey_base64)                                                                                    \
    X(ssh_set_callbacks)                                                                                               \
    X(ssh_set_log_callback)                                                                                            \
    X(ssh_set_log_level)                                                                                               \
    X(ssh_string_free_char)                                                                                            \
    X(ssh_userauth_password)

namespace {

// One pointer for each name in VARN_SSH_FUNCTIONS, typed by decltype of libssh's own declaration,
// so each forwarder calls with exactly the signature the library's headers give. All pointers
// start null and are filled only by LoadOnce.
struct TSshFunctions {
#define VARN_SSH_MEMBER(name) decltype(&::name) name = nullptr;
    VARN_SSH_FUNCTIONS(VARN_SSH_MEMBER)
#undef VARN_SSH_MEMBER
};

// gOnce makes the load run at most once per process, even when several threads make their first
// call together. A failed load is never retried, so gError and gLoaded keep what the first attempt
// left.
std::once_flag gOnce;
// Stored only after every binding was tried, with release order. A thread that reads True through
// an acquire load therefore also sees every pointer written into gSsh.
std::atomic<bool> gLoaded{false};
// Written only inside LoadOnce, before gLoaded is stored, and read only afterwards. It holds the
// loader's message or what BindLibraryFunction put there.
QString gError;
TSshFunctions gSsh;

// Runs under call_once. It leaves gLoaded True only when the library loaded and every listed
// function was bound; otherwise gLoaded stays False for the rest of the run.
void LoadOnce()
{
    // The library stays loaded for the rest of the run.
    static QLibrary library;
    // QLibrary is asked for "ssh" with major version 4, so it looks for the versioned file
    // (libssh.so.4 on Linux) and not just any libssh.
    library.setFileNameAndVersion(QStringLiteral("ssh"), 4);
    // After a failed load gLoaded keeps False, and every later Ssh() call raises with this error
    // string appended.
    if (!library.load()) {
        gError = library.errorString();
        return;
    }
    TSshFunctions& f = gSsh;
    bool bound = true;
// The bind call stands left of &&, so it runs for every name even after an earlier one failed.
// bound stays False once any one name is missing, and then none of the forwarders that start work
// will run.
#define VARN_SSH_BIND(name) bound = BindLibraryFunction(library, f.name, #name, gError) && bound;
    VARN_SSH_FUNCTIONS(VARN_SSH_BIND)
#undef VARN_SSH_BIND
    gLoaded.store(bound, std::memory_order_release);
}

// Cheap after the first call: call_once returns at once and only the atomic is read.
bool Load()
{
    std::call_once(gOnce, LoadOnce);
    return gLoaded.load(std::memory_order_acquire);
}

// The functions, for a call that starts work: raises EVarnError without the library.
const TSshFunctions& Ssh()
{
    // Every forwarder that starts work comes through here, so the first such call of a run is the
    // one that loads the library. The exception carries the loader's reason after the fixed text.
    if (!Load())
        throw EVarnError(QStringLiteral("Der SFTP-Zugang ist nicht verfügbar: libssh kann nicht geladen werden. ")
                         + gError);
    return gSsh;
}

// The functions once loaded, for a call that releases something; null before.
const TSshFunctions* Loaded()
{
    // Never loads anything. It gives null until a load has succeeded, so the release functions
    // skip their call; nothing the library could make can exist before then.
    return gLoaded.load(std::memory_order_acquire) ? &gSsh : nullptr;
}

} // namespace

// Lets a caller load eagerly and learn why the load failed. aError is left untouched when the load
// succeeds or when it is null.
bool LoadSshLibrary(QString* aError)
{
    const bool loaded = Load();
    if (!loaded && aError)
        *aError = gError;
    return loaded;
}

extern "C" {

// The functions of this block carry libssh's own names and signatures with C linkage, so the SFTP
// access's calls resolve to these forwarders and the program itself links no libssh.
void sftp_attributes_free(sftp_attributes file)
{
    if (const TSshFunctions* f = Loaded())
        f->sftp_attributes_free(file);
}

char* sftp_canonicalize_path(sftp_session sftp, const char* path)
{
    return Ssh().sftp_canonicalize_path(sftp, path);
}

int sftp_closedir(sftp_dir dir)
{
    if (const TSshFunctions* f = Loaded())
        return f->sftp_closedir(dir);
    // Without the library no folder can have been opened, so closing one reports SSH_ERROR instead
    // of raising.
    return SSH_ERROR;
}

int sftp_dir_eof(sftp_dir dir)
{
    return Ssh().sftp_dir_eof(dir);
}

unsigned int sftp_extensions_get_count(sftp_session sftp)
{
    return Ssh().sftp_extensions_get_count(sftp);
}

const char* sftp_extensions_get_data(sftp_session sftp, unsigned int indexn)
{
    return Ssh().sftp_extensions_get_data(sftp, indexn);
}

const char* sftp_extensions_get_name(sftp_session sftp, unsigned int indexn)
{
    return Ssh().sftp_extensions_get_name(sftp, indexn);
}

void sftp_free(sftp_session sftp)
{
    if (const TSshFunctions* f = Loaded())
        f->sftp_free(sftp);
}

int sftp_get_error(sftp_session sftp)
{
    return Ssh().sftp_get_error(sftp);
}

int sftp_init(sftp_session sftp)
{
    return Ssh().sftp_init(sftp);
}

sftp_session sftp_new_channel(ssh_session session, ssh_channel channel)
{
    return Ssh().sftp_new_channel(session, channel);
}

sftp_dir sftp_opendir(sftp_session session, const char* path)
{
    return Ssh().sftp_opendir(session, path);
}

sftp_attributes sftp_readdir(sftp_session session, sftp_dir dir)
{
    return Ssh().sftp_readdir(session, dir);
}

sftp_attributes sftp_stat(sftp_session session, const char* path)
{
    return Ssh().sftp_stat(session, path);
}

void ssh_channel_free(ssh_channel channel)
{
    if (const TSshFunctions* f = Loaded())
        f->ssh_channel_free(channel);
}

int ssh_channel_is_closed(ssh_channel channel)
{
    return Ssh().ssh_channel_is_closed(channel);
}

int ssh_channel_is_eof(ssh_channel channel)
{
    return Ssh().ssh_channel_is_eof(channel);
}

ssh_channel ssh_channel_new(ssh_session session)
{
    return Ssh().ssh_channel_new(session);
}

int ssh_channel_open_session(ssh_channel channel)
{
    return Ssh().ssh_channel_open_session(channel);
}

int ssh_channel_poll(ssh_channel channel, int is_stderr)
{
    return Ssh().ssh_channel_poll(channel, is_stderr);
}

int ssh_channel_read(ssh_channel channel, void* dest, uint32_t count, int is_stderr)
{
    // The arguments and the result pass through unchanged; the wire's reads and writes of the
    // channel arrive here like any other call.
    return Ssh().ssh_channel_read(channel, dest, count, is_stderr);
}

int ssh_channel_request_sftp(ssh_channel channel)
{
    return Ssh().ssh_channel_request_sftp(channel);
}

int ssh_channel_write(ssh_channel channel, const void* data, uint32_t len)
{
    return Ssh().ssh_channel_write(channel, data, len);
}

void ssh_clean_pubkey_hash(unsigned char** hash)
{
    if (const TSshFunctions* f = Loaded())
        f->ssh_clean_pubkey_hash(hash);
}

int ssh_connect(ssh_session session)
{
    return Ssh().ssh_connect(session);
}

void ssh_disconnect(ssh_session session)
{
    if (const TSshFunctions* f = Loaded())
        f->ssh_disconnect(session);
}

void ssh_free(ssh_session session)
{
    if (const TSshFunctions* f = Loaded())
        f->ssh_free(session);
}

const char* ssh_get_cipher_in(ssh_session session)
{
    return Ssh().ssh_get_cipher_in(session);
}

const char* ssh_get_error(void* error)
{
    if (const TSshFunctions* f = Loaded())
        return f->ssh_get_error(error);
    // A fixed text instead of null, so a caller that builds a message from the error still gets a
    // string to print.
    return "libssh not loaded";
}

socket_t ssh_get_fd(ssh_session session)
{
    return Ssh().ssh_get_fd(session);
}

int ssh_get_publickey_hash(const ssh_key key, enum ssh_publickey_hash_type type, unsigned char** hash, size_t* hlen)
{
    return Ssh().ssh_get_publickey_hash(key, type, hash, hlen);
}

int ssh_get_server_publickey(ssh_session session, ssh_key* key)
{
    return Ssh().ssh_get_server_publickey(session, key);
}

int ssh_get_status(ssh_session session)
{
    return Ssh().ssh_get_status(session);
}

int ssh_init(void)
{
    return Ssh().ssh_init();
}

int ssh_is_connected(ssh_session session)
{
    if (const TSshFunctions* f = Loaded())
        return f->ssh_is_connected(session);
    // Without the library no session can exist, so the answer is 0, not connected, and no load is
    // attempted.
    return 0;
}

int ssh_key_cmp(const ssh_key k1, const ssh_key k2, enum ssh_keycmp_e what)
{
    return Ssh().ssh_key_cmp(k1, k2, what);
}

void ssh_key_free(ssh_key key)
{
    if (const TSshFunctions* f = Loaded())
        f->ssh_key_free(key);
}

enum ssh_keytypes_e ssh_key_type(const ssh_key key)
{
    return Ssh().ssh_key_type(key);
}

enum ssh_keytypes_e ssh_key_type_from_name(const char* name)
{
    return Ssh().ssh_key_type_from_name(name);
}

const char* ssh_key_type_to_char(enum ssh_keytypes_e type)
{
    return Ssh().ssh_key_type_to_char(type);
}

ssh_session ssh_new(void)
{
    return Ssh().ssh_new();
}

int ssh_options_set(ssh_session session, enum ssh_options_e type, const void* value)
{
    return Ssh().ssh_options_set(session, type, value);
}

int ssh_pki_export_pubkey_base64(const ssh_key key, char** b64_key)
{
    return Ssh().ssh_pki_export_pubkey_base64(key, b64_key);
}

int ssh_pki_import_pubkey_base64(const char* b64_key, enum ssh_keytypes_e type, ssh_key* pkey)
{
    return Ssh().ssh_pki_import_pubkey_base64(b64_key, type, pkey);
}

int ssh_set_callbacks(ssh_session session, ssh_callbacks cb)
{
    return Ssh().ssh_set_callbacks(session, cb);
}

int ssh_set_log_callback(ssh_logging_callback cb)
{
    // The log settings call Load themselves instead of Ssh(): they may load the library, unlike
    // the release functions, but on failure they return SSH_ERROR rather than raise.
    if (!Load())
        return SSH_ERROR;
    return gSsh.ssh_set_log_callback(cb);
}

int ssh_set_log_level(int level)
{
    if (!Load())
        return SSH_ERROR;
    return gSsh.ssh_set_log_level(level);
}

void ssh_string_free_char(char* s)
{
    if (const TSshFunctions* f = Loaded())
        f->ssh_string_free_char(s);
}

int ssh_userauth_password(ssh_session session, const char* username, const char* password)
{
    return Ssh().ssh_userauth_password(session, username, password);
}

} // extern "C"
