#include "internal/config/envmap.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace quelto::config {

namespace {

constexpr uintptr_t alignUp(uintptr_t at, size_t alignment) {
  return (at + alignment - 1) & ~(alignment - 1);
}

// Buffers of 2 MiB and more come straight from the kernel, aligned to and
// rounded up to 2 MiB and marked for transparent huge pages, so that filling a
// map of many megabytes costs a few page faults rather than one per 4 KiB.
// Smaller ones come from the heap.
class PageBuffers final : public std::pmr::memory_resource {
 public:
  static std::pmr::memory_resource* get() {
    static PageBuffers resource;
    return &resource;
  }

 private:
  static constexpr size_t kHugePage = size_t{2} << 20;

  static bool fromHeap(size_t bytes, size_t alignment) {
    return bytes < kHugePage || alignment > kHugePage;
  }

  void* do_allocate(size_t bytes, size_t alignment) override {
    if (fromHeap(bytes, alignment)) return ::operator new(bytes, std::align_val_t(alignment));
    // Map one huge page more and trim both ends to the boundary (the mapping
    // starts on a page, so some of the extra page is always left at the end).
    const size_t size = alignUp(bytes, kHugePage);
    void* p = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = alignUp(start, kHugePage);
    if (aligned > start) (void)::munmap(p, aligned - start);
    (void)::munmap(reinterpret_cast<void*>(aligned + size), kHugePage - (aligned - start));
    // Only a hint: without huge pages the buffer works the same.
    (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
  }

  void do_deallocate(void* p, size_t bytes, size_t alignment) override {
    if (fromHeap(bytes, alignment)) {
      ::operator delete(p, bytes, std::align_val_t(alignment));
      return;
    }
    (void)::munmap(p, alignUp(bytes, kHugePage));
  }

  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

// Where a map's bytes and nodes live: blocks taken one after another, each
// twice the one before up to a limit, all freed when the arena goes. Freeing
// a single allocation does nothing.
class Arena final : public std::pmr::memory_resource {
 public:
  Arena(size_t firstBlock, size_t maxBlock) : next_(firstBlock), max_(maxBlock) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() override {
    while (blocks_ != nullptr) {
      Block* b = blocks_;
      blocks_ = b->next;
      PageBuffers::get()->deallocate(b, b->size, alignof(Block));
    }
  }

  // The size of the next block, when it is to be larger than planned.
  void expect(size_t bytes) { next_ = std::max(next_, bytes); }

  void* take(size_t bytes, size_t alignment) {
    uintptr_t at = alignUp(reinterpret_cast<uintptr_t>(free_), alignment);
    if (free_ == nullptr || at + bytes > reinterpret_cast<uintptr_t>(end_)) {
      grow(bytes + alignment);
      at = alignUp(reinterpret_cast<uintptr_t>(free_), alignment);
    }
    free_ = reinterpret_cast<char*>(at + bytes);
    return reinterpret_cast<void*>(at);
  }

 private:
  struct Block {
    Block* next;
    size_t size;
  };

  void grow(size_t atLeast) {
    const size_t size = std::max(next_, atLeast + sizeof(Block));
    auto* b = static_cast<Block*>(PageBuffers::get()->allocate(size, alignof(Block)));
    *b = Block{blocks_, size};
    blocks_ = b;
    free_ = reinterpret_cast<char*>(b + 1);
    end_ = reinterpret_cast<char*>(b) + size;
    next_ = std::min(next_ * 2, max_);
  }

  void* do_allocate(size_t bytes, size_t alignment) override { return take(bytes, alignment); }
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  Block* blocks_ = nullptr;
  char* free_ = nullptr;
  char* end_ = nullptr;
  size_t next_;
  size_t max_;
};

// An edited map stays in small blocks; the reader's grow to huge pages.
constexpr size_t kEditFirstBlock = 1024;
constexpr size_t kEditMaxBlock = 64 * 1024;
constexpr size_t kReaderFirstBlock = 16 * 1024;
constexpr size_t kReaderMaxBlock = size_t{2} << 20;

}  // namespace

struct EnvMap::Impl {
  Impl(size_t firstBlock, size_t maxBlock) : arena(firstBlock, maxBlock), tree(&arena) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // The tree is not taken apart node by node: its nodes hold only views and
  // live in the arena, which frees them all at once.
  ~Impl() {}

  // A copy of bytes in the arena.
  std::string_view keep(std::string_view bytes) {
    if (bytes.empty()) return {};
    auto* at = static_cast<char*>(arena.take(bytes.size(), 1));
    std::memcpy(at, bytes.data(), bytes.size());
    return {at, bytes.size()};
  }

  Arena arena;
  union {
    Tree tree;
  };
};

EnvMap::EnvMap() = default;
EnvMap::EnvMap(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EnvMap::EnvMap(EnvMap&& other) noexcept = default;
EnvMap& EnvMap::operator=(EnvMap&& other) noexcept = default;
EnvMap::~EnvMap() = default;

EnvMap::EnvMap(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  for (const auto& [key, value] : entries)
    try_emplace(key, value);
}

EnvMap::EnvMap(const EnvMap& other) {
  if (other.empty()) return;
  Impl& m = impl();
  for (const auto& [key, value] : other.tree())
    m.tree.emplace_hint(m.tree.end(), m.keep(key), m.keep(value));
}

EnvMap& EnvMap::operator=(const EnvMap& other) {
  if (this != &other) *this = EnvMap(other);
  return *this;
}

const EnvMap::Tree& EnvMap::tree() const {
  static const Tree kEmpty;
  return impl_ ? impl_->tree : kEmpty;
}

EnvMap::Impl& EnvMap::impl() {
  if (!impl_) impl_ = std::make_unique<Impl>(kEditFirstBlock, kEditMaxBlock);
  return *impl_;
}

EnvMap::const_iterator EnvMap::begin() const {
  return tree().begin();
}
EnvMap::const_iterator EnvMap::end() const {
  return tree().end();
}
size_t EnvMap::size() const {
  return tree().size();
}
bool EnvMap::empty() const {
  return tree().empty();
}
EnvMap::const_iterator EnvMap::find(std::string_view key) const {
  return tree().find(key);
}
bool EnvMap::contains(std::string_view key) const {
  return tree().contains(key);
}
size_t EnvMap::count(std::string_view key) const {
  return tree().count(key);
}
std::string_view EnvMap::at(std::string_view key) const {
  return tree().at(key);
}

bool EnvMap::insert_or_assign(std::string_view key, std::string_view value) {
  return insert(key, value, true);
}

bool EnvMap::try_emplace(std::string_view key, std::string_view value) {
  return insert(key, value, false);
}

bool EnvMap::insert(std::string_view key, std::string_view value, bool replace) {
  Impl& m = impl();
  auto it = m.tree.lower_bound(key);
  if (it != m.tree.end() && it->first == key) {
    if (replace) it->second = m.keep(value);
    return false;
  }
  m.tree.emplace_hint(it, m.keep(key), m.keep(value));
  return true;
}

size_t EnvMap::erase(std::string_view key) {
  return impl_ ? impl_->tree.erase(key) : 0;
}

void EnvMap::clear() {
  impl_.reset();
}

size_t erase_if(EnvMap& env, const std::function<bool(const EnvMap::value_type&)>& pred) {
  return env.impl_ ? std::erase_if(env.impl_->tree, pred) : 0;
}

bool operator==(const EnvMap& a, const EnvMap& b) {
  return a.tree() == b.tree();
}

namespace {

struct Record {
  const char* bytes;  // the key, followed by the value
  uint32_t keySize;
  uint32_t valueSize;
  std::string_view key() const { return {bytes, keySize}; }
  std::string_view value() const { return {bytes + keySize, valueSize}; }
};

}  // namespace

struct EnvMap::Builder::State {
  std::unique_ptr<Impl> impl = std::make_unique<Impl>(kReaderFirstBlock, kReaderMaxBlock);
  std::pmr::vector<Record> records{PageBuffers::get()};
};

EnvMap::Builder::Builder() : state_(std::make_unique<State>()) {}
EnvMap::Builder::~Builder() = default;

void EnvMap::Builder::expect(size_t fileBytes) {
  // The keys and values of a file never take more bytes than the file, and
  // an assignment line is rarely shorter than 32 bytes.
  state_->impl->arena.expect(fileBytes);
  state_->records.reserve(fileBytes / 32);
}

void EnvMap::Builder::add(std::string_view key, std::string_view value) {
  const size_t need = key.size() + value.size();
  auto* at = static_cast<char*>(state_->impl->arena.take(need, 1));
  if (!key.empty()) std::memcpy(at, key.data(), key.size());
  if (!value.empty()) std::memcpy(at + key.size(), value.data(), value.size());
  // Lines are bounded, so each length fits.
  state_->records.push_back(
      Record{at, static_cast<uint32_t>(key.size()), static_cast<uint32_t>(value.size())});
}

// The records are sorted by key and then by file order, so that the first
// assignment of a key leads its run of repeats, and the tree is built from the
// leaders in that order. The sort goes by eight bytes of each key kept beside
// its record, taken after the prefix that all keys share (env files tend to
// use one prefix for every key), and reads the keys only when those are equal.
EnvMap EnvMap::Builder::finish() && {
  const std::pmr::vector<Record>& records = state_->records;
  if (records.empty()) return EnvMap();
  const std::string_view first = records.front().key();
  size_t shared = first.size();
  for (const Record& r : records) {
    const std::string_view key = r.key();
    // Most keys share the whole prefix found so far: one comparison says so.
    if (key.size() >= shared && key.substr(0, shared) == first.substr(0, shared)) continue;
    const size_t limit = std::min(shared, key.size());
    size_t i = 0;
    while (i < limit && key[i] == first[i])
      ++i;
    shared = i;
  }

  struct Order {
    uint64_t bytes;  // eight bytes of the key after the shared prefix
    uint32_t index;  // of the record, in file order
  };
  const size_t n = records.size();
  // The order and the radix sort's second buffer, in one allocation.
  std::pmr::vector<Order> buffers(2 * n, PageBuffers::get());
  std::span<Order> order(buffers.data(), n);
  std::span<Order> spare(buffers.data() + n, n);
  size_t counts[8][256] = {};
  for (size_t r = 0; r < n; ++r) {
    // Big-endian, so that comparing the numbers compares the bytes; keys hold
    // no NUL byte, so the padding of a short key sorts like its end.
    const std::string_view key = records[r].key();
    uint64_t bytes = 0;
    for (size_t i = 0; i < 8; ++i) {
      const size_t at = shared + i;
      const unsigned char b = at < key.size() ? static_cast<unsigned char>(key[at]) : 0u;
      ++counts[7 - i][b];
      bytes = (bytes << 8) | b;
    }
    order[r] = Order{bytes, static_cast<uint32_t>(r)};
  }
  // A stable radix sort on the eight bytes, least significant first, so that
  // records with the same eight bytes stay in file order. A byte that every
  // record shares moves nothing and is skipped.
  for (size_t digit = 0; digit < 8; ++digit) {
    size_t* count = counts[digit];
    const unsigned shift = static_cast<unsigned>(8 * digit);
    if (count[(order[0].bytes >> shift) & 0xff] == n) continue;
    size_t at = 0;
    for (size_t b = 0; b < 256; ++b)
      at += std::exchange(count[b], at);
    for (const Order& o : order)
      spare[count[(o.bytes >> shift) & 0xff]++] = o;
    std::swap(order, spare);
  }
  // Records whose eight bytes agree are ordered by the rest of the key, then
  // by file order: the first assignment of a key leads its run of repeats.
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && order[j].bytes == order[i].bytes)
      ++j;
    if (j - i > 1) {
      std::sort(order.begin() + static_cast<ptrdiff_t>(i),
                order.begin() + static_cast<ptrdiff_t>(j), [&](const Order& a, const Order& b) {
                  const int c = records[a.index].key().substr(shared).compare(
                      records[b.index].key().substr(shared));
                  return c != 0 ? c < 0 : a.index < b.index;
                });
    }
    i = j;
  }

  Tree& tree = state_->impl->tree;
  std::string_view previous;
  for (const Order& o : order) {
    const Record& r = records[o.index];
    const std::string_view key = r.key();
    if (!tree.empty() && key == previous) continue;  // a later assignment of the same key
    tree.emplace_hint(tree.end(), key, r.value());
    previous = key;
  }
  return EnvMap(std::move(state_->impl));
}

}  // namespace quelto::config
