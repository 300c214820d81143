// A file layer over SQLite's own that hands the write-ahead log each commit
// in a few large writes. SQLite writes every frame as two calls (its 24-byte
// header, then the page), so a commit of 60 pages cost 120 system calls; here
// the frames of a commit collect in memory and go to the file when the
// commit frame is written, before SQLite publishes the commit to other
// connections. Until then no reader can see the frames and no caller has
// been told of the commit, so a process killed meanwhile loses only an
// unacknowledged transaction, which recovery ignores as it always does.
// Every other file, and every other operation on the log, goes straight
// through (after the collected frames, when there are any).
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "drivers.hpp"

namespace nimbrel::storage::detail {

namespace {

constexpr const char* kVfsName = "nimbrel-wal";
// Frames wait in memory up to this many bytes (a large transaction writes
// its frames out as it goes).
constexpr std::size_t kMaxPending = 1u << 20;
constexpr std::size_t kMaxWrite = 124u << 10;
constexpr int kFrameHeader = 24;

struct File {
    sqlite3_file base;  // first, so SQLite's pointer is ours
    sqlite3_file* real;
    // A database file and its connection's log point at each other, so that
    // what SQLite does on the database first sees the frames in the log.
    File* other;
    const char* name;  // a database file's name, as the registry knows it
    bool wal;
    bool commit_next;  // the last write was a commit frame's header
    sqlite3_int64 pending_at;
    std::string* pending;
};

sqlite3_vfs* g_real = nullptr;

// Open database files by the name pointer SQLite gave them: each connection
// names its files from one buffer of its own, so the log finds the database
// file of its own connection.
std::mutex g_mutex;
std::unordered_map<const char*, File*>* g_databases = nullptr;

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int write_pending(File* f) {
    if (!f->pending || f->pending->empty()) return SQLITE_OK;
    // SQLite's own write takes at most 128 KiB in one call.
    int rc = SQLITE_OK;
    for (std::size_t done = 0; done < f->pending->size() && rc == SQLITE_OK; done += kMaxWrite) {
        const std::size_t n = std::min(kMaxWrite, f->pending->size() - done);
        rc = f->real->pMethods->xWrite(f->real, f->pending->data() + done, static_cast<int>(n),
                                       f->pending_at + static_cast<sqlite3_int64>(done));
    }
    f->pending->clear();
    return rc;
}

// Before any other operation on a file: the frames its connection holds.
int write_all(sqlite3_file* p) {
    auto* f = reinterpret_cast<File*>(p);
    File* log = f->wal ? f : f->other;
    return log ? write_pending(log) : SQLITE_OK;
}

int x_close(sqlite3_file* p) {
    auto* f = reinterpret_cast<File*>(p);
    int rc = write_all(p);
    if (f->wal) {
        if (f->other) f->other->other = nullptr;
    } else {
        if (f->other) f->other->other = nullptr;
        if (f->name) {
            std::lock_guard lock(g_mutex);
            g_databases->erase(f->name);
        }
    }
    f->other = nullptr;
    const int closed = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
    delete f->pending;
    f->pending = nullptr;
    return rc != SQLITE_OK ? rc : closed;
}

int x_read(sqlite3_file* p, void* out, int n, sqlite3_int64 at) {
    if (int rc = write_all(p); rc != SQLITE_OK) return rc;
    return real(p)->pMethods->xRead(real(p), out, n, at);
}

int x_write(sqlite3_file* p, const void* data, int n, sqlite3_int64 at) {
    auto* f = reinterpret_cast<File*>(p);
    if (!f->wal) {
        if (int rc = write_all(p); rc != SQLITE_OK) return rc;
        return f->real->pMethods->xWrite(f->real, data, n, at);
    }
    auto& buf = *f->pending;
    if (!buf.empty() && at != f->pending_at + static_cast<sqlite3_int64>(buf.size()))
        if (int rc = write_pending(f); rc != SQLITE_OK) return rc;
    if (buf.empty()) f->pending_at = at;
    buf.append(static_cast<const char*>(data), static_cast<std::size_t>(n));
    if (f->commit_next) {
        // The commit frame's page: the transaction is complete.
        f->commit_next = false;
        return write_pending(f);
    }
    // A frame header with a database size (bytes 4 to 7) marks the commit.
    if (n == kFrameHeader) {
        const auto* h = static_cast<const unsigned char*>(data);
        f->commit_next = (h[4] | h[5] | h[6] | h[7]) != 0;
    }
    if (buf.size() >= kMaxPending) return write_pending(f);
    return SQLITE_OK;
}

int x_truncate(sqlite3_file* p, sqlite3_int64 size) {
    if (int rc = write_all(p); rc != SQLITE_OK) return rc;
    return real(p)->pMethods->xTruncate(real(p), size);
}

int x_sync(sqlite3_file* p, int flags) {
    if (int rc = write_all(p); rc != SQLITE_OK) return rc;
    return real(p)->pMethods->xSync(real(p), flags);
}

int x_file_size(sqlite3_file* p, sqlite3_int64* size) {
    if (int rc = write_all(p); rc != SQLITE_OK) return rc;
    return real(p)->pMethods->xFileSize(real(p), size);
}

int x_lock(sqlite3_file* p, int level) {
    if (int rc = write_all(p); rc != SQLITE_OK) return rc;
    return real(p)->pMethods->xLock(real(p), level);
}

int x_unlock(sqlite3_file* p, int level) {
    if (int rc = write_all(p); rc != SQLITE_OK) return rc;
    return real(p)->pMethods->xUnlock(real(p), level);
}

int x_check_reserved_lock(sqlite3_file* p, int* out) { return real(p)->pMethods->xCheckReservedLock(real(p), out); }

int x_file_control(sqlite3_file* p, int op, void* arg) {
    if (int rc = write_all(p); rc != SQLITE_OK) return rc;
    return real(p)->pMethods->xFileControl(real(p), op, arg);
}

int x_sector_size(sqlite3_file* p) { return real(p)->pMethods->xSectorSize(real(p)); }

int x_device_characteristics(sqlite3_file* p) { return real(p)->pMethods->xDeviceCharacteristics(real(p)); }

int x_shm_map(sqlite3_file* p, int page, int size, int extend, void volatile** out) {
    return real(p)->pMethods->xShmMap(real(p), page, size, extend, out);
}

int x_shm_lock(sqlite3_file* p, int offset, int n, int flags) {
    if (int rc = write_all(p); rc != SQLITE_OK) return rc;
    return real(p)->pMethods->xShmLock(real(p), offset, n, flags);
}

// SQLite passes a barrier just before it publishes a commit in the shared
// index: the frames must be in the file by then.
void x_shm_barrier(sqlite3_file* p) {
    (void)write_all(p);
    real(p)->pMethods->xShmBarrier(real(p));
}

int x_shm_unmap(sqlite3_file* p, int remove) { return real(p)->pMethods->xShmUnmap(real(p), remove); }

int x_fetch(sqlite3_file* p, sqlite3_int64 at, int n, void** out) {
    if (int rc = write_all(p); rc != SQLITE_OK) return rc;
    return real(p)->pMethods->xFetch(real(p), at, n, out);
}

int x_unfetch(sqlite3_file* p, sqlite3_int64 at, void* page) { return real(p)->pMethods->xUnfetch(real(p), at, page); }

const sqlite3_io_methods kMethods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* p, int flags, int* out_flags) {
    auto* f = reinterpret_cast<File*>(p);
    f->base.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->other = nullptr;
    f->name = nullptr;
    f->wal = false;
    f->commit_next = false;
    f->pending_at = 0;
    f->pending = nullptr;
    const int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
    if (rc != SQLITE_OK) return rc;
    if (name && (flags & SQLITE_OPEN_MAIN_DB)) {
        std::lock_guard lock(g_mutex);
        if (g_databases->emplace(name, f).second) f->name = name;
    } else if (name && (flags & SQLITE_OPEN_WAL)) {
        // Only a log whose database file is known collects frames, and only
        // when there is memory for them; any other is written as SQLite
        // writes it.
        std::lock_guard lock(g_mutex);
        auto it = g_databases->find(sqlite3_filename_database(name));
        if (it != g_databases->end() && !it->second->other) {
            f->pending = new (std::nothrow) std::string;
            if (f->pending) {
                f->wal = true;
                f->other = it->second;
                it->second->other = f;
            }
        }
    }
    f->base.pMethods = &kMethods;
    return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_real->xDelete(g_real, name, sync_dir); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_real->xFullPathname(g_real, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* lib, const char* sym))(void) { return g_real->xDlSym(g_real, lib, sym); }
void x_dl_close(sqlite3_vfs*, void* lib) { g_real->xDlClose(g_real, lib); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int x_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

sqlite3_vfs g_vfs;

}  // namespace

const char* sqlite_vfs_name() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        g_real = sqlite3_vfs_find(nullptr);
        if (!g_real || g_real->iVersion < 2 || !g_real->xCurrentTimeInt64) return;
        g_databases = new std::unordered_map<const char*, File*>;
        g_vfs = sqlite3_vfs{};
        g_vfs.iVersion = 2;
        g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
        g_vfs.mxPathname = g_real->mxPathname;
        g_vfs.zName = kVfsName;
        g_vfs.xOpen = x_open;
        g_vfs.xDelete = x_delete;
        g_vfs.xAccess = x_access;
        g_vfs.xFullPathname = x_full_pathname;
        g_vfs.xDlOpen = x_dl_open;
        g_vfs.xDlError = x_dl_error;
        g_vfs.xDlSym = x_dl_sym;
        g_vfs.xDlClose = x_dl_close;
        g_vfs.xRandomness = x_randomness;
        g_vfs.xSleep = x_sleep;
        g_vfs.xCurrentTime = x_current_time;
        g_vfs.xGetLastError = x_get_last_error;
        g_vfs.xCurrentTimeInt64 = x_current_time_int64;
        ok = sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
    });
    return ok ? kVfsName : nullptr;
}

}  // namespace nimbrel::storage::detail
