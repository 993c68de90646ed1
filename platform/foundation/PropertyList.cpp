#include "platform/foundation/PropertyList.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace platform {
namespace {

// What a binary list may expand to. Ours hold a few dozen nodes; libplist builds
// every reference of a shared object as a copy of its own, recursing once per level.
constexpr std::size_t kMaximumNodes = std::size_t{1} << 16;
constexpr std::size_t kMaximumDepth = 128;
// Text and data in the expanded tree, a shared string counted once per reference.
constexpr std::uint64_t kMaximumPayloadBytes = 16 * 1024 * 1024;

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerBytes = 32;

std::uint64_t bigEndian(const unsigned char* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The object table of a binary list, read with the checks libplist 2.2 makes,
// and stricter where it would read an integer of more than 8 bytes.
class BinaryTable final {
 public:
  // Object types, the high half of an object's marker.
  enum Type : unsigned char {
    simple = 0x0,  // false, true (null and fill, which libplist refuses)
    integer = 0x1,
    real = 0x2,
    date = 0x3,
    data = 0x4,
    ascii = 0x5,
    utf16 = 0x6,
    uid = 0x8,
    array = 0xA,
    set = 0xC,
    dictionary = 0xD,
  };
  struct Object {
    unsigned char type = 0;
    std::uint64_t count = 0;  // the low half of the marker, or the integer after it
    std::uint64_t start = 0;  // of the object's content
  };

  static std::optional<BinaryTable> read(std::string_view bytes) {
    if (bytes.size() < kBinaryMagic.size() + kTrailerBytes || !bytes.starts_with(kBinaryMagic)) {
      return std::nullopt;
    }
    BinaryTable t;
    t.bytes_ = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* trailer = t.bytes_ + bytes.size() - kTrailerBytes;
    t.offsetSize_ = trailer[6];
    t.referenceSize_ = trailer[7];
    t.objects_ = bigEndian(trailer + 8, 8);
    t.root_ = bigEndian(trailer + 16, 8);
    t.table_ = bigEndian(trailer + 24, 8);
    const std::uint64_t end = bytes.size() - kTrailerBytes;
    const auto usable = [](unsigned size) { return size >= 1 && size <= 8; };
    if (t.objects_ == 0 || !usable(t.offsetSize_) || !usable(t.referenceSize_) ||
        t.root_ >= t.objects_ || t.table_ < kBinaryMagic.size() || t.table_ >= end ||
        t.objects_ > (end - t.table_) / t.offsetSize_) {
      return std::nullopt;
    }
    return t;
  }

  std::uint64_t root() const { return root_; }

  std::optional<Object> object(std::uint64_t index) const {
    if (index >= objects_) return std::nullopt;
    std::uint64_t at = bigEndian(bytes_ + table_ + index * offsetSize_, offsetSize_);
    if (at >= table_) return std::nullopt;
    const unsigned char marker = bytes_[at++];
    Object object{static_cast<unsigned char>(marker >> 4), marker & 0x0Fu, 0};
    const bool sized = object.type == data || object.type == ascii || object.type == utf16 ||
                       object.type == array || object.type == set || object.type == dictionary;
    if (sized && object.count == 0x0F) {
      if (at >= table_ || (bytes_[at] >> 4) != integer || (bytes_[at] & 0x0F) > 3) {
        return std::nullopt;
      }
      const std::uint64_t size = std::uint64_t{1} << (bytes_[at++] & 0x0F);
      if (size > table_ - at) return std::nullopt;
      object.count = bigEndian(bytes_ + at, size);
      at += size;
    }
    object.start = at;
    return object;
  }

  // Whether `length` bytes of content from `start` lie before the offset table.
  bool holds(std::uint64_t start, std::uint64_t length) const {
    return start <= table_ && length <= table_ - start;
  }

  std::optional<std::uint64_t> reference(std::uint64_t at) const {
    const std::uint64_t index = bigEndian(bytes_ + at, referenceSize_);
    if (index >= objects_) return std::nullopt;
    return index;
  }

  unsigned referenceSize() const { return referenceSize_; }
  const unsigned char* bytes() const { return bytes_; }

 private:
  const unsigned char* bytes_ = nullptr;
  unsigned offsetSize_ = 0;
  unsigned referenceSize_ = 0;
  std::uint64_t objects_ = 0;
  std::uint64_t root_ = 0;
  std::uint64_t table_ = 0;
};

// Walks the tree that libplist builds from a binary list, in its order (an
// array's elements; a dictionary's first key, that key's value, the next key...),
// without building it. Gives, for each string and key in that order, whether it
// holds a NUL; nothing when the table is not one libplist reads, or the tree
// goes beyond the bounds.
std::optional<std::vector<bool>> scanBinary(std::string_view bytes) {
  const auto table = BinaryTable::read(bytes);
  if (!table) return std::nullopt;
  struct Pending {
    std::uint64_t index;
    std::size_t depth;
  };
  std::vector<Pending> pending{{table->root(), 1}};
  std::vector<bool> nulInString;
  std::size_t nodes = 0;
  std::uint64_t payload = 0;
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    ++nodes;
    if (next.depth > kMaximumDepth) return std::nullopt;
    const auto object = table->object(next.index);
    if (!object) return std::nullopt;
    const std::uint64_t count = object->count;
    const unsigned char* content = table->bytes() + object->start;
    switch (object->type) {
      case BinaryTable::simple:
        if (count != 8 && count != 9) return std::nullopt;
        break;
      case BinaryTable::integer:
      case BinaryTable::real:
      case BinaryTable::date:
      case BinaryTable::uid:
        break;
      case BinaryTable::data:
        if (!table->holds(object->start, count)) return std::nullopt;
        payload += count;
        break;
      case BinaryTable::ascii:
        if (!table->holds(object->start, count)) return std::nullopt;
        payload += count;
        nulInString.push_back(std::memchr(content, 0, count) != nullptr);
        break;
      case BinaryTable::utf16: {
        if (count > std::numeric_limits<std::uint64_t>::max() / 4 ||
            !table->holds(object->start, 2 * count)) {
          return std::nullopt;
        }
        payload += 4 * count;  // libplist's UTF-8 buffer
        bool nul = false;
        for (std::uint64_t i = 0; i < count && !nul; ++i) {
          nul = content[2 * i] == 0 && content[2 * i + 1] == 0;
        }
        nulInString.push_back(nul);
        break;
      }
      case BinaryTable::array:
      case BinaryTable::set:
      case BinaryTable::dictionary: {
        const std::uint64_t size = table->referenceSize();
        const std::uint64_t references =
            object->type == BinaryTable::dictionary ? 2 * count : count;
        if (count > std::numeric_limits<std::uint64_t>::max() / (2 * size) ||
            !table->holds(object->start, references * size) ||
            references > kMaximumNodes - nodes - pending.size()) {
          return std::nullopt;
        }
        // Pushed last first, so that they are met in libplist's order.
        for (std::uint64_t i = count; i-- > 0;) {
          if (object->type == BinaryTable::dictionary) {
            const auto value = table->reference(object->start + (count + i) * size);
            if (!value) return std::nullopt;
            pending.push_back({*value, next.depth + 1});
          }
          const auto element = table->reference(object->start + i * size);
          if (!element) return std::nullopt;
          pending.push_back({*element, next.depth + 1});
        }
        break;
      }
      default:
        return std::nullopt;
    }
    if (payload > kMaximumPayloadBytes) return std::nullopt;
  }
  return nulInString;
}

// The children of a dictionary in the order of the tree: each key, then its value.
std::vector<plist_t> keysAndValues(plist_t dictionary) {
  std::vector<plist_t> out;
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(dictionary, &iterator);
  if (iterator == nullptr) return out;
  for (;;) {
    plist_t value = nullptr;
    // No key asked for: plist_dict_next_item would copy it with the aborting getter.
    plist_dict_next_item(dictionary, iterator, nullptr, &value);
    if (value == nullptr) break;
    out.push_back(plist_dict_item_get_key(value));
    out.push_back(value);
  }
  std::free(iterator);
  return out;
}

// The strings and keys of a tree, in the order scanBinary meets them.
std::vector<plist_t> stringsInOrder(plist_t root) {
  std::vector<plist_t> strings;
  std::vector<plist_t> pending{root};
  while (!pending.empty()) {
    plist_t node = pending.back();
    pending.pop_back();
    std::vector<plist_t> children;
    switch (plist_get_node_type(node)) {
      case PLIST_STRING:
      case PLIST_KEY:
        strings.push_back(node);
        break;
      case PLIST_ARRAY:
        children = PropertyList::items(node);
        break;
      case PLIST_DICT:
        children = keysAndValues(node);
        break;
      default:
        break;
    }
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return strings;
}

}  // namespace

PropertyList PropertyList::parse(std::string_view bytes) {
  PropertyList list;
  if (bytes.empty() || bytes.size() > kMaximumPropertyListBytes) return list;
  const auto length = static_cast<uint32_t>(bytes.size());
  plist_t root = nullptr;
  if (plist_is_binary(bytes.data(), length)) {
    const auto nulInString = scanBinary(bytes);
    if (!nulInString) return list;
    plist_from_bin(bytes.data(), length, &root);
    list.root_.reset(root);
    if (root == nullptr) return list;
    const std::vector<plist_t> strings = stringsInOrder(root);
    if (strings.size() != nulInString->size()) {
      // The scan and libplist disagree on the tree: trust neither.
      list.root_.reset();
      return list;
    }
    for (std::size_t i = 0; i < strings.size(); ++i) {
      if ((*nulInString)[i]) list.nulStrings_.insert(strings[i]);
    }
  } else {
    plist_from_xml(bytes.data(), length, &root);
    list.root_.reset(root);
  }
  return list;
}

std::vector<plist_t> PropertyList::items(plist_t array) {
  std::vector<plist_t> out;
  if (array == nullptr || plist_get_node_type(array) != PLIST_ARRAY) return out;
  plist_array_iter iterator = nullptr;
  plist_array_new_iter(array, &iterator);
  if (iterator == nullptr) return out;
  for (;;) {
    plist_t item = nullptr;
    plist_array_next_item(array, iterator, &item);
    if (item == nullptr) break;
    out.push_back(item);
  }
  std::free(iterator);
  return out;
}

std::optional<std::string> PropertyList::string(plist_t node) const {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  if (nulStrings_.contains(node)) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr || length == 0) return std::string();
  if (std::memchr(text, 0, length) != nullptr) return std::nullopt;
  return std::string(text, length);
}

}  // namespace platform
