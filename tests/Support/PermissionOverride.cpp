/*
 * Reads the thread's capabilities with capget, clears two bits in the effective set, and restores
 * the saved set on destruction only if capset succeeded.
 */
#include "tests/Support/PermissionOverride.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace testsupport {

WithoutPermissionOverride::WithoutPermissionOverride() {
    // If capget fails, changed_ stays false and the destructor does nothing.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    const unsigned long bits = (1ul << CAP_DAC_OVERRIDE) | (1ul << CAP_DAC_READ_SEARCH);
    // Both capability numbers are below 32, so both bits sit in the first data word.
    reduced[0].effective &= ~static_cast<std::uint32_t>(bits);
    changed_ = ::syscall(SYS_capset, &header_, reduced) == 0;
}

WithoutPermissionOverride::~WithoutPermissionOverride() {
    if (changed_) ::syscall(SYS_capset, &header_, saved_);
}

}  // namespace testsupport
