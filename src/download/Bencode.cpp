/*
 * Decodes bencoded text by recursive descent in a single forward pass. The first character picks
 * the kind of value, and containers call the same method for their items, sharing one read
 * position that moves past what has been consumed. The first malformed piece makes the whole
 * decode fail, and what was built until then is thrown away.
 */
#include "download/Bencode.h"

#include <limits>

namespace bencode {

// Scans in stored order. The pointer leads into this value and is good only while the dictionary
// lives unchanged.
const Value* Value::Find(std::string_view key) const {
    if (type != Type::Dictionary) {
        return nullptr;
    }
    for (const auto& [k, v] : dictionary) {
        if (k == key) {
            return &v;
        }
    }
    return nullptr;
}

namespace {

class Decoder {
public:
    explicit Decoder(std::string_view data) : data_(data) {}

    // The outermost value has depth 0, so 99 nested containers are accepted and the hundredth is
    // refused, which bounds the recursion.
    bool Decode(Value& out, int depth) {
        if (pos_ >= data_.size()) {
            return false;
        }
        const char c = data_[pos_];
        if (c == 'i') {
            ++pos_;
            out.type = Value::Type::Integer;
            return ReadInteger('e', out.integer);
        }
        // The digit is not consumed here, because it is already part of the length.
        if (c >= '0' && c <= '9') {
            out.type = Value::Type::String;
            return ReadString(out.string);
        }
        if (c != 'l' && c != 'd') {
            return false;
        }
        // `depth` counts the containers around this one; this one makes depth + 1.
        if (depth + 1 >= kMaxDepth) {
            return false;
        }
        ++pos_;
        if (c == 'l') {
            out.type = Value::Type::List;
            while (!AtEnd()) {
                Value item;
                if (!Decode(item, depth + 1)) {
                    return false;
                }
                out.list.push_back(std::move(item));
            }
        } else {
            out.type = Value::Type::Dictionary;
            while (!AtEnd()) {
                std::string key;
                Value item;
                if (pos_ >= data_.size() || data_[pos_] < '0' || data_[pos_] > '9' ||
                    !ReadString(key) || !Decode(item, depth + 1)) {
                    return false;
                }
                out.dictionary.emplace_back(std::move(key), std::move(item));
            }
        }
        ++pos_;  // the container's "e"
        return true;
    }

private:
    // True at a container's closing "e"; false before another item or at the data's end
    // (which the next read then rejects).
    bool AtEnd() const { return pos_ < data_.size() && data_[pos_] == 'e'; }

    // Decimal digits with an optional leading "-", up to and including `terminator`.
    bool ReadInteger(char terminator, int64_t& out) {
        bool negative = false;
        if (pos_ < data_.size() && data_[pos_] == '-') {
            negative = true;
            ++pos_;
        }
        // Accumulate as a negative number so that the most negative value fits too.
        int64_t value = 0;
        size_t digits = 0;
        constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
        while (pos_ < data_.size() && data_[pos_] >= '0' && data_[pos_] <= '9') {
            const int digit = data_[pos_] - '0';
            // Checks before multiplying, since signed overflow is undefined. The division rounds
            // towards zero: at value -922337203685477580, digit 8 is let through and gives the
            // minimum, while digit 9 makes the bound -922337203685477579 and is refused.
            if (value < (kMin + digit) / 10) {
                return false;
            }
            value = value * 10 - digit;
            ++pos_;
            ++digits;
        }
        // Refuses "ie" and "i-e" for having no digits. Leading zeros are accepted, so "i007e"
        // reads as 7.
        if (digits == 0 || pos_ >= data_.size() || data_[pos_] != terminator) {
            return false;
        }
        ++pos_;
        if (!negative) {
            // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign
            // is refused.
            if (value == kMin) {
                return false;
            }
            value = -value;
        }
        out = value;
        return true;
    }

    bool ReadString(std::string& out) {
        int64_t length = 0;
        if (pos_ < data_.size() && data_[pos_] == '-') {
            return false;
        }
        if (!ReadInteger(':', length)) {
            return false;
        }
        // For "4:spam" pos_ is now 2 and 4 bytes remain, enough for length 4. Comparing with the
        // remainder avoids adding a huge length to pos_, which could wrap.
        if (static_cast<uint64_t>(length) > data_.size() - pos_) {
            return false;
        }
        out.assign(data_.substr(pos_, static_cast<size_t>(length)));
        pos_ += static_cast<size_t>(length);
        return true;
    }

    std::string_view data_;
    size_t pos_ = 0;
};

}  // namespace

std::optional<Value> DecodeFirst(std::string_view data) {
    Value value;
    Decoder decoder(data);
    if (!decoder.Decode(value, 0)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace bencode
