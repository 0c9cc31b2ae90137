// Text built in a fixed buffer of the caller's, without allocating or locking: what a fatal-signal
// handler may use to format its reports. Text that does not fit is cut; the buffer always holds a
// terminated string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform {

class FixedText {
public:
    FixedText(char* data, size_t capacity) : data_(data), capacity_(capacity) { data_[0] = '\0'; }

    FixedText& Add(const char* text, size_t length) {
        for (size_t i = 0; i < length && size_ + 1 < capacity_; ++i)
            data_[size_++] = text[i];
        data_[size_] = '\0';
        return *this;
    }
    FixedText& Add(const char* text) { return Add(text, std::strlen(text)); }
    FixedText& Dec(uint64_t value, int minDigits = 1) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 || count < minDigits);
        while (count > 0)
            Add(&digits[--count], 1);
        return *this;
    }
    FixedText& Signed(int64_t value) {
        if (value < 0) Add("-");
        return Dec(value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
    }
    FixedText& Hex(uint64_t value, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
            Add(&"0123456789ABCDEF"[(value >> shift) & 0xF], 1);
        return *this;
    }
    FixedText& Address(uint64_t value) { return Add("0x").Hex(value, 16); }

    const char* Data() const { return data_; }
    size_t Size() const { return size_; }
    // Room left for text (the terminator excluded).
    size_t Room() const { return capacity_ - 1 - size_; }

private:
    char* data_;
    size_t capacity_;
    size_t size_ = 0;
};

}  // namespace platform
