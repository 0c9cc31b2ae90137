// A second, separately written codec of the configuration file, straight on OpenSSL: it plays the
// other implementation, so the store's format cannot agree only with itself. It also builds the
// damaged and hostile files the tests feed the store.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace config_reference {

using Bytes = std::vector<uint8_t>;

struct Block {
    std::u16string name;
    std::u16string text;
};

// The test documents are ASCII.
inline std::u16string Widen(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

inline std::string Narrow(std::u16string_view text) {
    std::string narrow;
    for (char16_t c : text) {
        if (c > 0x7F) throw std::runtime_error("non-ASCII text in a test document");
        narrow += static_cast<char>(c);
    }
    return narrow;
}

// "7D31B095A2E6f84C" in UTF-16LE, cut to the 24 bytes 3DES takes.
inline Bytes FileKey() {
    const std::string text = "7D31B095A2E6";
    Bytes key;
    for (char c : text) {
        key.push_back(static_cast<uint8_t>(c));
        key.push_back(0);
    }
    return key;
}

inline void PutUint32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline uint32_t GetUint32(const Bytes& bytes, size_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | bytes.at(offset + static_cast<size_t>(i));
    return value;
}

inline void PutText(Bytes& out, std::u16string_view text) {
    PutUint32(out, static_cast<uint32_t>(text.size()));
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

inline Bytes Payload(const std::vector<Block>& blocks) {
    Bytes payload;
    for (const Block& block : blocks) {
        PutText(payload, block.name);
        PutText(payload, block.text);
    }
    return payload;
}

// 3DES-EDE-CBC with a zero IV and PKCS#7 padding; encryption puts a 16-byte first block in front.
inline Bytes TripleDes(bool encrypt, const Bytes& key, const Bytes& input) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    const uint8_t iv[8] = {};
    Bytes out(input.size() + 16);
    int length = 0;
    int tail = 0;
    const bool ok =
        EVP_CipherInit_ex(context, EVP_des_ede3_cbc(), nullptr, key.data(), iv, encrypt) == 1 &&
        EVP_CipherUpdate(context, out.data(), &length, input.data(),
                         static_cast<int>(input.size())) == 1 &&
        EVP_CipherFinal_ex(context, out.data() + length, &tail) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok) return {};
    out.resize(static_cast<size_t>(length + tail));
    return out;
}

// A whole file around a payload. The first block is fixed (the store draws it at random) so that
// the bytes of every fixture are the same on every run.
inline Bytes EncodePayload(const Bytes& payload, uint32_t version = 1, uint32_t magic = 0x1234,
                           const Bytes& key = FileKey()) {
    Bytes plain(16, 0x5A);
    plain.insert(plain.end(), payload.begin(), payload.end());
    Bytes file;
    PutUint32(file, version);
    PutUint32(file, magic);
    const Bytes cipherText = TripleDes(true, key, plain);
    file.insert(file.end(), cipherText.begin(), cipherText.end());
    return file;
}

inline Bytes EncodeFile(const std::vector<Block>& blocks, uint32_t version = 1,
                        uint32_t magic = 0x1234, const Bytes& key = FileKey()) {
    return EncodePayload(Payload(blocks), version, magic, key);
}

// Splits a file written by the store into its blocks; throws on anything unexpected.
inline std::vector<Block> DecodeFile(const Bytes& file) {
    if (file.size() < 8 || GetUint32(file, 0) != 1 || GetUint32(file, 4) != 0x1234) {
        throw std::runtime_error("file header");
    }
    const Bytes plain = TripleDes(false, FileKey(), Bytes(file.begin() + 8, file.end()));
    if (plain.size() < 16) throw std::runtime_error("cannot decipher");
    std::vector<Block> blocks;
    size_t offset = 16;
    auto text = [&]() {
        const uint32_t count = GetUint32(plain, offset);
        std::u16string value;
        for (uint32_t i = 0; i < count; ++i) {
            const size_t at = offset + 4 + 2 * i;
            value += static_cast<char16_t>(plain.at(at) | plain.at(at + 1) << 8);
        }
        const size_t end = offset + 4 + 2 * size_t{count};
        if (plain.at(end) != 0 || plain.at(end + 1) != 0) throw std::runtime_error("terminator");
        offset = end + 2;
        return value;
    };
    while (offset < plain.size()) {
        Block block;
        block.name = text();
        block.text = text();
        blocks.push_back(block);
    }
    return blocks;
}

inline Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace config_reference
