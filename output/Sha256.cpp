/*
 * Computes SHA-256 over bytes handed over in pieces, over one run of memory, or over a file read 1
 * MiB at a time. Update cuts its input into 64-byte blocks and holds an unfinished one in the
 * object until more bytes come. Block folds a full one into the eight-word state, by the
 * processor's instructions where they are present and switched on, else by portable rounds.
 * HexDigest pads the message through the same Update, so it may run once, after the last piece.
 */
#include "output/Sha256.h"

#include <algorithm>
#include <fstream>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define VELLIMAR_SHA_EXTENSIONS 1
#endif

namespace vellimar {

namespace {

constexpr std::array<std::uint32_t, 64> K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// `n` must stay between 1 and 31: a shift by 32 is undefined. The callers pass 2 to 25.
std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

#ifdef VELLIMAR_SHA_EXTENSIONS
// The processor's own SHA-256 rounds (x86 SHA extensions): several times the speed of the rounds
// below, so that hashing what a scan saved keeps up with the scan.
bool HasShaExtensions()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    // Has to be read before the next query, which overwrites the same four registers.
    const bool sha = (b & (1u << 29)) != 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    const bool ssse3 = (c & (1u << 9)) != 0;
    const bool sse41 = (c & (1u << 19)) != 0;
    // ShaExtensionBlock is compiled for all three instruction sets, and a processor lacking one
    // would stop on an illegal instruction.
    return sha && ssse3 && sse41;
}

__attribute__((target("sha,sse4.1,ssse3"))) void ShaExtensionBlock(std::uint32_t* state, const std::uint8_t* p)
{
    // Reverses the bytes of each 32-bit word, as the message is big-endian: bytes 01 02 03 04 load
    // as 0x04030201 and become 0x01020304.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The state as the instructions want it: ABEF and CDGH.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
    __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
    cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;

    // A ring of the latest 16 schedule words. From g = 4 on, the slot written is the oldest: at g
    // = 4, w[0] holds words 0-3 and receives words 16-19.
    __m128i w[4];
    for (int g = 0; g < 16; ++g) {
        __m128i& now = w[g % 4];
        if (g < 4) {
            now = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), byteSwap);
        } else {
            // w[t] = s1(w[t-2]) + w[t-7] + s0(w[t-15]) + w[t-16], four words at a time
            const __m128i last = w[(g + 3) % 4];
            __m128i next = _mm_sha256msg1_epu32(now, w[(g + 1) % 4]);
            // The w[t-7] term straddles two slots: at g = 4 it joins words 9-11 of w[2] to word 12
            // of w[3].
            next = _mm_add_epi32(next, _mm_alignr_epi8(last, w[(g + 2) % 4], 4));
            now = _mm_sha256msg2_epu32(next, last);
        }
        __m128i words = _mm_add_epi32(now, _mm_loadu_si128(reinterpret_cast<const __m128i*>(K.data() + 4 * g)));
        // Each call does two rounds with the low two words and returns the new ABEF, while the old
        // ABEF becomes CDGH. The two variables therefore trade roles, and the second call trades
        // them back.
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
        // Brings the upper two words down for the second pair of rounds.
        words = _mm_shuffle_epi32(words, 0x0E);
        abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);

    // Back from ABEF and CDGH to the a..h order of `state`, which the portable rounds share.
    tmp = _mm_shuffle_epi32(abef, 0x1B);
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(tmp, cdgh, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(cdgh, tmp, 8));
}
#endif

} // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19}
{
}

void Sha256::Block(const std::uint8_t* p)
{
#ifdef VELLIMAR_SHA_EXTENSIONS
    // Static, so the processor is asked once per process; `useExtensions_` is still checked for
    // every block.
    static const bool extensions = HasShaExtensions();
    if (extensions && useExtensions_) {
        ShaExtensionBlock(state_.data(), p);
        return;
    }
#endif
    std::array<std::uint32_t, 64> w{};
    for (int i = 0; i < 16; ++i)
        w[i] = std::uint32_t{p[4 * i]} << 24 | std::uint32_t{p[4 * i + 1]} << 16 | std::uint32_t{p[4 * i + 2]} << 8 |
               std::uint32_t{p[4 * i + 3]};
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        const std::uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // Shifted from h upwards, so that each variable takes its neighbour's value from before
        // this round.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

void Sha256::Update(const std::uint8_t* data, std::size_t size)
{
    length_ += size;
    while (size > 0) {
        // With nothing buffered, whole blocks are hashed straight from the caller's memory,
        // without a copy.
        if (buffered_ == 0 && size >= 64) {
            Block(data);
            data += 64;
            size -= 64;
            continue;
        }
        // With 10 bytes held and 100 arriving, 54 complete the block and the other 46 wait in the
        // buffer.
        const std::size_t n = std::min(size, 64 - buffered_);
        std::copy_n(data, n, buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_));
        buffered_ += n;
        data += n;
        size -= n;
        if (buffered_ == 64) {
            Block(buffer_.data());
            buffered_ = 0;
        }
    }
}

std::string Sha256::HexDigest()
{
    // Taken before the padding, because Update adds the padding bytes to `length_` too.
    const std::uint64_t bits = length_ * 8;
    const std::uint8_t one = 0x80;
    Update(&one, 1);
    const std::uint8_t zero = 0;
    // Stops at 56 to leave 8 bytes for the length. A 3-byte message gets 52 zeros; a 60-byte one
    // gets 3 to end its block, then 56 in another.
    while (buffered_ != 56)
        Update(&zero, 1);
    std::uint8_t tail[8];
    for (int i = 0; i < 8; ++i)
        tail[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    // Fills the block to 64 bytes, which makes Update hash it and completes the state.
    Update(tail, 8);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint32_t word : state_)
        for (int shift = 28; shift >= 0; shift -= 4)
            hex += digits[(word >> shift) & 0xf];
    return hex;
}

std::string Sha256Hex(const std::uint8_t* data, std::size_t size)
{
    Sha256 sha;
    sha.Update(data, size);
    return sha.HexDigest();
}

std::optional<std::string> FileSha256(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    Sha256 sha;
    std::vector<char> buffer(std::size_t{1} << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the fail bit, yet its bytes still count.
        const std::streamsize got = in.gcount();
        if (got > 0)
            sha.Update(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(got));
    }
    // Only a loop ended by the end of the file gives a digest, so a partly read file is never
    // taken for a whole one. An empty file gives the digest of no bytes.
    if (in.bad() || !in.eof())
        return std::nullopt;
    return sha.HexDigest();
}

} // namespace vellimar
