/*
 * Converts whole buffers between float and half. On x86 each call chooses between an AVX/F16C path
 * and portable loops of the scalar functions; other architectures get only the portable loops. The
 * CPU is probed once, at first use, and the answer is cached. The vector paths convert 16 values
 * per step, then 8, and finish the rest with the scalar functions. The Float16 overloads
 * reinterpret their buffers as uint16_t, which relies on Float16 being exactly two bytes.
 */
#include "Platform/ML/Float16/Float16.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VX_ML_HAVE_X86_F16C 1
#else
#define VX_ML_HAVE_X86_F16C 0
#endif

namespace platform::ml {

void convertFloat32ToFloat16Portable(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) destination[i] = floatToHalfBits(source[i]);
}

void convertFloat16ToFloat32Portable(const std::uint16_t* source, float* destination, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) destination[i] = halfBitsToFloat(source[i]);
}

#if VX_ML_HAVE_X86_F16C
namespace {

// The F16C bit is read from cpuid itself: not every compiler's __builtin_cpu_supports
// knows its name. (AVX's check covers the system's saving of the wide registers.)
bool detectF16C() noexcept {
    // __builtin_cpu_init must run before __builtin_cpu_supports when that may be called before the
    // runtime's own initialisation, as from a static initialiser.
    __builtin_cpu_init();
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // The && short-circuits, so cpuid leaf 1 is read only once AVX is known to be there; F16C is a
    // bit of its ECX.
    return __builtin_cpu_supports("avx") && __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
}

// Asked for at first use, so that other files' static initialisers see the answer.
bool hardwareF16C() noexcept {
    // A function-local static is initialised once, even with threads racing to first use.
    static const bool detected = detectF16C();
    return detected;
}

// The target attribute lets this one function use AVX and F16C instructions without the whole file
// being built for them. It is called only after hardwareF16C() has said yes, because on a CPU
// without them it would stop on an illegal instruction.
__attribute__((target("avx,f16c"))) void toHalfF16C(const float* source, std::uint16_t* destination,
                                                     std::size_t count) noexcept {
    std::size_t i = 0;
    // Unaligned loads and stores accept buffers of any alignment. For count 27 this runs one
    // 16-step and one 8-step, leaving 3 values for the scalar loop.
    for (; i + 16 <= count; i += 16) {
        const __m256 a = _mm256_loadu_ps(source + i);
        const __m256 b = _mm256_loadu_ps(source + i + 8);
        // _MM_FROUND_TO_NEAREST_INT selects rounding to nearest with ties to even, the rounding
        // floatToHalfBits uses.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), _mm256_cvtps_ph(a, _MM_FROUND_TO_NEAREST_INT));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i + 8),
                         _mm256_cvtps_ph(b, _MM_FROUND_TO_NEAREST_INT));
    }
    for (; i + 8 <= count; i += 8) {
        const __m256 a = _mm256_loadu_ps(source + i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), _mm256_cvtps_ph(a, _MM_FROUND_TO_NEAREST_INT));
    }
    for (; i < count; ++i) destination[i] = floatToHalfBits(source[i]);
}

__attribute__((target("avx,f16c"))) void toFloatF16C(const std::uint16_t* source, float* destination,
                                                      std::size_t count) noexcept {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 8));
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(a));
        _mm256_storeu_ps(destination + i + 8, _mm256_cvtph_ps(b));
    }
    for (; i + 8 <= count; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(a));
    }
    // The last fewer-than-8 values go through the scalar conversion.
    for (; i < count; ++i) destination[i] = halfBitsToFloat(source[i]);
}

}  // namespace

bool hasHardwareFloat16Conversion() noexcept { return hardwareF16C(); }

void convertFloat32ToFloat16(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
    if (hardwareF16C())
        toHalfF16C(source, destination, count);
    else
        convertFloat32ToFloat16Portable(source, destination, count);
}

void convertFloat16ToFloat32(const std::uint16_t* source, float* destination, std::size_t count) noexcept {
    if (hardwareF16C())
        toFloatF16C(source, destination, count);
    else
        convertFloat16ToFloat32Portable(source, destination, count);
}

#else

bool hasHardwareFloat16Conversion() noexcept { return false; }

void convertFloat32ToFloat16(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
    convertFloat32ToFloat16Portable(source, destination, count);
}

void convertFloat16ToFloat32(const std::uint16_t* source, float* destination, std::size_t count) noexcept {
    convertFloat16ToFloat32Portable(source, destination, count);
}

#endif

void convertFloat32ToFloat16(const float* source, Float16* destination, std::size_t count) noexcept {
    // Float16 holds only its uint16_t bits, so a Float16 buffer has the same layout as a uint16_t
    // one.
    convertFloat32ToFloat16(source, reinterpret_cast<std::uint16_t*>(destination), count);
}

void convertFloat16ToFloat32(const Float16* source, float* destination, std::size_t count) noexcept {
    convertFloat16ToFloat32(reinterpret_cast<const std::uint16_t*>(source), destination, count);
}

}  // namespace platform::ml
