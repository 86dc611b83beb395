// The file cache's SQL, in one place: the schema (which the connection
// pool creates in a new database) and every statement that the operations
// run. Each statement is a string constant, the key under which a
// connection keeps it prepared.
//
// Tables (docs/file-cache.md): "namespaces" holds a namespace's settings
// and its entry count and byte total, kept by triggers; "entries" the
// small row of a key (size, time stored in ms since the epoch, last use as
// a recency stamp); "blobs" the data, by the entry's id.
//
// Internal to ZqHttpRequestMgr.
#ifndef ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_FILECACHESQL_H_
#define ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_FILECACHESQL_H_

namespace cachedb {
namespace sql {

// --- The schema of a new database (user_version 1).
inline const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS namespaces("
    " name BLOB PRIMARY KEY NOT NULL,"
    " version INTEGER NOT NULL,"
    " max_age_days INTEGER NOT NULL,"
    " max_entries INTEGER NOT NULL,"
    " max_bytes INTEGER NOT NULL,"
    " flags INTEGER NOT NULL,"
    " entries INTEGER NOT NULL DEFAULT 0,"
    " bytes INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS entries("
    " id INTEGER PRIMARY KEY,"
    " ns BLOB NOT NULL,"
    " key BLOB NOT NULL,"
    " size INTEGER NOT NULL,"
    " stored INTEGER NOT NULL,"
    " used INTEGER NOT NULL,"
    " UNIQUE(ns, key))",
    "CREATE INDEX IF NOT EXISTS entries_by_use ON entries(ns, used)",
    "CREATE INDEX IF NOT EXISTS entries_by_age ON entries(ns, stored)",
    "CREATE TABLE IF NOT EXISTS blobs(id INTEGER PRIMARY KEY, data BLOB NOT NULL)",
    "CREATE TRIGGER IF NOT EXISTS entries_insert AFTER INSERT ON entries BEGIN"
    " UPDATE namespaces SET entries = entries + 1, bytes = bytes + NEW.size"
    " WHERE name = NEW.ns; END",
    "CREATE TRIGGER IF NOT EXISTS entries_delete AFTER DELETE ON entries BEGIN"
    " UPDATE namespaces SET entries = entries - 1, bytes = bytes - OLD.size"
    " WHERE name = OLD.ns;"
    " DELETE FROM blobs WHERE id = OLD.id; END",
    "CREATE TRIGGER IF NOT EXISTS entries_resize AFTER UPDATE OF size ON entries BEGIN"
    " UPDATE namespaces SET bytes = bytes - OLD.size + NEW.size"
    " WHERE name = NEW.ns; END",
};

// --- Reads.

// An entry with its data: ?1 namespace, ?2 key. Columns: id, stored, used,
// data. The namespace's age limit is not joined in: each connection keeps
// it (Connection::CachedMaxAge).
inline constexpr char kSelectEntry[] =
    "SELECT e.id, e.stored, e.used, b.data FROM entries e JOIN blobs b ON b.id = e.id"
    " WHERE e.ns = ?1 AND e.key = ?2";
inline constexpr int kEntryId = 0;
inline constexpr int kEntryStored = 1;
inline constexpr int kEntryUsed = 2;
inline constexpr int kEntryData = 3;

inline constexpr char kSelectMaxAge[] = "SELECT max_age_days FROM namespaces WHERE name = ?1";

// A namespace's row: ?1 name. Columns in the order of kNamespace*.
inline constexpr char kSelectNamespace[] =
    "SELECT version, max_age_days, max_entries, max_bytes, entries, bytes"
    " FROM namespaces WHERE name = ?1";
inline constexpr int kNamespaceVersion = 0;
inline constexpr int kNamespaceMaxAgeDays = 1;
inline constexpr int kNamespaceMaxEntries = 2;
inline constexpr int kNamespaceMaxBytes = 3;
inline constexpr int kNamespaceEntries = 4;
inline constexpr int kNamespaceBytes = 5;

// The keys of a namespace, most recently used first.
inline constexpr char kSelectKeysByUse[] =
    "SELECT key FROM entries WHERE ns = ?1 ORDER BY used DESC, id DESC";

// Eviction's candidates, least recently used first: ?1 namespace.
// Columns: id, size.
inline constexpr char kSelectOldest[] =
    "SELECT id, size FROM entries WHERE ns = ?1 ORDER BY used, id";

// --- Writes of entries.

// ?1 namespace, ?2 key, ?3 size, ?4 stored, ?5 used; returns the id.
inline constexpr char kUpsertEntry[] =
    "INSERT INTO entries(ns, key, size, stored, used) VALUES(?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(ns, key) DO UPDATE SET size = excluded.size,"
    " stored = excluded.stored, used = excluded.used RETURNING id";
inline constexpr char kPutBlob[] = "INSERT OR REPLACE INTO blobs(id, data) VALUES(?1, ?2)";
inline constexpr char kDeleteEntry[] = "DELETE FROM entries WHERE ns = ?1 AND key = ?2";
// An expired entry, unless it was stored again since: ?1 id, ?2 stored.
inline constexpr char kDeleteEntryById[] = "DELETE FROM entries WHERE id = ?1 AND stored = ?2";
inline constexpr char kDeleteById[] = "DELETE FROM entries WHERE id = ?1";
inline constexpr char kDeleteNamespaceEntries[] = "DELETE FROM entries WHERE ns = ?1";
// What is older than ?2 or stored after ?3 (a clock that ran ahead).
inline constexpr char kDeleteExpired[] =
    "DELETE FROM entries WHERE ns = ?1 AND (stored < ?2 OR stored > ?3)";
// Recency: ?3 the new stamp. A stamp from a clock that ran ahead (beyond
// ?4) is replaced as well, so that the entry does not stay the newest.
inline constexpr char kTouch[] =
    "UPDATE entries SET used = ?3 WHERE ns = ?1 AND key = ?2 AND (used < ?3 OR used > ?4)";

// --- Namespaces.

// The row of a namespace first written without InitNameSpace: ?1 name,
// ?2 and ?3 the default limits.
inline constexpr char kEnsureNamespace[] =
    "INSERT OR IGNORE INTO namespaces(name, version, max_age_days, max_entries,"
    " max_bytes, flags) VALUES(?1, 0, 0, ?2, ?3, 0)";
// ?1 name, ?2 version, ?3 max age in days, ?4 max entries, ?5 max bytes,
// ?6 flags (BindSettings).
inline constexpr char kInsertNamespace[] =
    "INSERT INTO namespaces(name, version, max_age_days, max_entries,"
    " max_bytes, flags) VALUES(?1, ?2, ?3, ?4, ?5, ?6)";
// Only a real change writes the row.
inline constexpr char kUpdateNamespace[] =
    "UPDATE namespaces SET version = ?2, max_age_days = ?3,"
    " max_entries = ?4, max_bytes = ?5, flags = ?6 WHERE name = ?1"
    " AND (version, max_age_days, max_entries, max_bytes, flags)"
    " IS NOT (?2, ?3, ?4, ?5, ?6)";

// --- One write of a group, inside the group's transaction.
inline constexpr char kSavepoint[] = "SAVEPOINT one_write";
inline constexpr char kRelease[] = "RELEASE one_write";
inline constexpr char kRollbackTo[] = "ROLLBACK TO one_write";

// --- Verify.
inline constexpr char kIntegrityCheck[] = "PRAGMA integrity_check";
inline constexpr char kNamespaceTotals[] =
    "SELECT n.name, n.entries, n.bytes, count(e.id), coalesce(sum(e.size), 0)"
    " FROM namespaces n LEFT JOIN entries e ON e.ns = n.name GROUP BY n.name";
inline constexpr char kTornEntries[] =
    "SELECT e.ns, e.key, e.size, length(b.data) FROM entries e"
    " LEFT JOIN blobs b ON b.id = e.id WHERE b.id IS NULL OR length(b.data) <> e.size";
inline constexpr char kOrphanBlobs[] =
    "SELECT count(*) FROM blobs b LEFT JOIN entries e ON e.id = b.id WHERE e.id IS NULL";
inline constexpr char kHomelessEntries[] =
    "SELECT count(*) FROM entries e LEFT JOIN namespaces n ON n.name = e.ns"
    " WHERE n.name IS NULL";

}  // namespace sql
}  // namespace cachedb

#endif  // ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_FILECACHESQL_H_
