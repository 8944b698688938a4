/*
 * Counts the bytes that tensor storage holds against a limit. A MemoryCharge charges the account
 * of the innermost live MemoryAccountScope on its thread; with no live scope it only checks its
 * size against physical memory. It gives the bytes back when destroyed or replaced by move
 * assignment. Scopes nest through a thread-local pointer, so each scope must end on the thread
 * that made it, in reverse order of creation.
 */
#include "Platform/ML/MLProgram/Memory.h"

#include <unistd.h>

#include <limits>

namespace platform::ml::mlprogram {

namespace {
// Points at the account_ member of this thread's innermost live scope; null on a fresh thread.
thread_local const std::shared_ptr<MemoryAccount>* currentAccount = nullptr;
}  // namespace

std::size_t physicalMemoryBytes() {
    static const std::size_t bytes = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
        // When sysconf cannot tell, the budget becomes unbounded rather than zero.
        if (pages <= 0 || pageSize <= 0) return std::numeric_limits<std::size_t>::max();
        return saturatedProduct(static_cast<std::size_t>(pages), static_cast<std::size_t>(pageSize));
    }();
    return bytes;
}

std::size_t saturatedProduct(std::size_t count, std::size_t width) {
    std::size_t out = 0;
    return __builtin_mul_overflow(count, width, &out) ? std::numeric_limits<std::size_t>::max() : out;
}

MemoryBudgetExceeded::MemoryBudgetExceeded(std::size_t wanted, std::size_t left, std::size_t limit)
    : message_((wanted == std::numeric_limits<std::size_t>::max() ? std::string("needs more bytes than can be counted")
                                                                   : "needs " + std::to_string(wanted) + " bytes") +
               ", more than the " + std::to_string(left) + " bytes left of the model's memory budget of " +
               std::to_string(limit) + " bytes") {}

std::size_t MemoryAccount::left() const {
    const std::size_t u = used();
    return u < limit_ ? limit_ - u : 0;
}

void MemoryAccount::charge(std::size_t bytes) {
    std::size_t before = used_.load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads before and the check repeats, so concurrent charges cannot
        // together pass limit_; testing bytes > limit_ - before keeps the sum from overflowing.
        if (before > limit_ || bytes > limit_ - before) throw MemoryBudgetExceeded(bytes, before < limit_ ? limit_ - before : 0, limit_);
    } while (!used_.compare_exchange_weak(before, before + bytes, std::memory_order_relaxed));
}

const std::shared_ptr<MemoryAccount>& currentMemoryAccount() {
    static const std::shared_ptr<MemoryAccount> none;
    return currentAccount ? *currentAccount : none;
}

MemoryAccountScope::MemoryAccountScope(std::shared_ptr<MemoryAccount> account)
    : account_(std::move(account)), previous_(currentAccount) {
    // Stores the address of this scope's own member, so the scope must stay where it was made.
    currentAccount = &account_;
}

MemoryAccountScope::~MemoryAccountScope() { currentAccount = previous_; }

MemoryCharge::MemoryCharge(std::size_t bytes) : account_(currentMemoryAccount()), bytes_(bytes) {
    if (account_) {
        account_->charge(bytes);
    } else if (bytes > physicalMemoryBytes()) {
        throw MemoryBudgetExceeded(bytes, physicalMemoryBytes(), physicalMemoryBytes());
    }
}

MemoryCharge::MemoryCharge(MemoryCharge&& other) noexcept : account_(std::move(other.account_)), bytes_(other.bytes_) {
    // The moved-from charge releases nothing: its account_ is empty and its bytes_ zero.
    other.bytes_ = 0;
}

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& other) noexcept {
    if (this != &other) {
        // Drops this charge's own bytes before taking the other's, so it never holds two amounts.
        if (account_) account_->release(bytes_);
        account_ = std::move(other.account_);
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

MemoryCharge::~MemoryCharge() {
    if (account_) account_->release(bytes_);
}

}  // namespace platform::ml::mlprogram
