// Parsed forms of files, kept while the files stay as they are. Between
// the certificate store and the providers; not for other users.
//
// A file is known by its path and by what identifies its content on disk:
// device, inode, size, modification and change time (with nanoseconds).
// A lookup hands back the value kept for the path only when the file just
// opened has that same identity; anything else (a replacement by rename,
// which brings another inode; a write, which moves the times) is a miss,
// and the caller parses the file again and puts the new value in place of
// the old one. The file is opened and examined on every lookup, so a
// change is seen at once and access rights are those of the moment.
//
// File times have a granularity (a clock tick; a second or two on some
// file systems), so a file written twice within one tick, in place and to
// the same size, would keep its identity. A value is therefore trusted only
// once its file's change time lies kSettleSeconds or more before the moment
// the value was taken; until then every lookup of it is a miss.
//
// At most `capacity` values; when a new one comes, the least recently used
// goes. Values are shared: one taken out stays valid after it was replaced
// or evicted, and is destroyed (its destructor wipes what is secret) with
// its last holder. All functions are thread-safe.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace plat {

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    int64_t seenNs = 0;  // when the identity was taken (real-time clock)

    bool sameFile(const FileId &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs;
    }
    // True when the file had not changed for kSettleSeconds when it was seen.
    bool settled() const;
};

constexpr int kSettleSeconds = 2;

// Identity of the open file `fd` (a regular file), now. False when fstat
// fails (errno set) or the file is not a regular file (errno EINVAL).
bool fileIdOf(int fd, FileId *id);

template <class T>
class FileCache {
public:
    explicit FileCache(size_t capacity) : capacity_(capacity ? capacity : 1) {}
    FileCache(const FileCache &) = delete;
    FileCache &operator=(const FileCache &) = delete;

    // The value kept for `path` when its file had identity `id` and had
    // settled by then; else null.
    std::shared_ptr<const T> find(const std::string &path, const FileId &id) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = index_.find(path);
        if (it == index_.end()) return nullptr;
        Entry &e = *it->second;
        if (!e.id.sameFile(id) || !e.id.settled()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);  // most recently used first
        return e.value;
    }

    // Keeps `value` for `path`, read from the file of identity `id`.
    void put(const std::string &path, const FileId &id, std::shared_ptr<const T> value) {
        std::shared_ptr<const T> dropped;  // destroyed outside the lock
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = index_.find(path);
        if (it != index_.end()) {
            dropped = std::move(it->second->value);
            it->second->id = id;
            it->second->value = std::move(value);
            order_.splice(order_.begin(), order_, it->second);
            return;
        }
        if (order_.size() >= capacity_) {
            dropped = std::move(order_.back().value);
            index_.erase(order_.back().path);
            order_.pop_back();
        }
        order_.push_front(Entry{path, id, std::move(value)});
        index_[path] = order_.begin();
    }

    // Forgets every value (each is destroyed with its last holder).
    void clear() {
        std::list<Entry> gone;
        std::lock_guard<std::mutex> lock(mutex_);
        index_.clear();
        gone.swap(order_);
    }

    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return order_.size();
    }

private:
    struct Entry {
        std::string path;
        FileId id;
        std::shared_ptr<const T> value;
    };
    const size_t capacity_;
    std::mutex mutex_;
    std::list<Entry> order_;
    std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

}  // namespace plat
