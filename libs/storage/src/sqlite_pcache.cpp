// A page-cache layer over SQLite's own that makes dropping the pages past
// the end of the database cheap.
//
// At the end of every write transaction SQLite asks its cache to drop the
// pages past the database's last page. Its own cache does that by walking
// the hash slots from the limit to the highest page number it has ever held
// since the last drop. When that number is far above the database, the walk
// covers the whole hash: thousands of slots and every page in them. Most of
// the audit writer's transactions fetch the page that holds the lock byte
// (page 262,145 with 4 KiB pages), whatever the database's size, so the walk
// came once per commit and took about an eighth of the writer's time, more
// the larger its cache.
//
// Here each cache remembers which page numbers at or past its last limit it
// handed out. Every page past the next limit is then among them, so that
// limit drops them one by one (fetched, then discarded), and the walk runs
// only when too many were handed out to remember, or when the limit falls
// below the last one. A page that stays after it was discarded (which
// SQLite's own cache never does) sends the call to the full walk as well.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <new>

#include "drivers.hpp"

namespace nimbrel::storage::detail {

namespace {

// SQLite's own cache, and this layer once SQLite took it.
sqlite3_pcache_methods2 g_real{};
sqlite3_pcache_methods2 g_ours{};

struct Cache {
    sqlite3_pcache* real;
    // Every page in `real` numbered `floor` or more is in `keys`, unless
    // `overflow` is set.
    unsigned floor = 0;
    bool overflow = false;
    unsigned count = 0;
    std::array<unsigned, 32> keys{};

    void note(unsigned key) {
        if (key < floor || overflow) return;
        const auto end = keys.begin() + count;
        if (std::find(keys.begin(), end, key) != end) return;
        if (count == keys.size()) {
            overflow = true;
            return;
        }
        keys[count++] = key;
    }
};

Cache* of(sqlite3_pcache* p) { return reinterpret_cast<Cache*>(p); }

int x_init(void*) { return g_real.xInit(g_real.pArg); }
void x_shutdown(void*) {
    if (g_real.xShutdown) g_real.xShutdown(g_real.pArg);
}

sqlite3_pcache* x_create(int page_size, int extra, int purgeable) {
    sqlite3_pcache* real = g_real.xCreate(page_size, extra, purgeable);
    if (!real) return nullptr;
    auto* c = new (std::nothrow) Cache;
    if (!c) {
        g_real.xDestroy(real);
        return nullptr;
    }
    c->real = real;
    return reinterpret_cast<sqlite3_pcache*>(c);
}

void x_cachesize(sqlite3_pcache* p, int n) { g_real.xCachesize(of(p)->real, n); }
int x_pagecount(sqlite3_pcache* p) { return g_real.xPagecount(of(p)->real); }

sqlite3_pcache_page* x_fetch(sqlite3_pcache* p, unsigned key, int create) {
    Cache* c = of(p);
    sqlite3_pcache_page* page = g_real.xFetch(c->real, key, create);
    if (page) c->note(key);
    return page;
}

void x_unpin(sqlite3_pcache* p, sqlite3_pcache_page* page, int discard) { g_real.xUnpin(of(p)->real, page, discard); }

void x_rekey(sqlite3_pcache* p, sqlite3_pcache_page* page, unsigned old_key, unsigned new_key) {
    Cache* c = of(p);
    g_real.xRekey(c->real, page, old_key, new_key);
    c->note(new_key);
}

// Drops the remembered pages numbered `limit` or more; false when one of
// them would not go.
bool drop_known(Cache& c, unsigned limit) {
    for (unsigned i = 0; i < c.count; ++i) {
        const unsigned key = c.keys[i];
        if (key < limit) continue;
        sqlite3_pcache_page* page = g_real.xFetch(c.real, key, 0);
        if (!page) continue;
        g_real.xUnpin(c.real, page, 1);
        if (sqlite3_pcache_page* still = g_real.xFetch(c.real, key, 0)) {
            g_real.xUnpin(c.real, still, 0);
            return false;
        }
    }
    return true;
}

void x_truncate(sqlite3_pcache* p, unsigned limit) {
    Cache* c = of(p);
    if (c->overflow || limit < c->floor || !drop_known(*c, limit)) g_real.xTruncate(c->real, limit);
    c->floor = limit;
    c->overflow = false;
    c->count = 0;
}

void x_destroy(sqlite3_pcache* p) {
    Cache* c = of(p);
    g_real.xDestroy(c->real);
    delete c;
}

void x_shrink(sqlite3_pcache* p) {
    if (g_real.xShrink) g_real.xShrink(of(p)->real);
}

}  // namespace

void install_sqlite_page_cache() {
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_pcache_methods2 real{};
        if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &real) != SQLITE_OK) return;
        if (!real.xInit || !real.xCreate || !real.xFetch || !real.xUnpin || !real.xRekey || !real.xTruncate ||
            !real.xDestroy || !real.xCachesize || !real.xPagecount)
            return;
        g_real = real;
        sqlite3_pcache_methods2 ours{};
        ours.iVersion = real.iVersion;
        ours.pArg = nullptr;
        ours.xInit = x_init;
        ours.xShutdown = x_shutdown;
        ours.xCreate = x_create;
        ours.xCachesize = x_cachesize;
        ours.xPagecount = x_pagecount;
        ours.xFetch = x_fetch;
        ours.xUnpin = x_unpin;
        ours.xRekey = x_rekey;
        ours.xTruncate = x_truncate;
        ours.xDestroy = x_destroy;
        ours.xShrink = x_shrink;
        // Refused, and harmless, when the library was started elsewhere first.
        if (sqlite3_config(SQLITE_CONFIG_PCACHE2, &ours) == SQLITE_OK) g_ours = ours;
    });
}

const sqlite3_pcache_methods2* sqlite_page_cache(bool layered) {
    if (!g_ours.xCreate) return nullptr;
    return layered ? &g_ours : &g_real;
}

}  // namespace nimbrel::storage::detail
