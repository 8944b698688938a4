#pragma once
// The memory a loaded program may hold. Every tensor's storage is charged to the
// account of the thread that makes it before it is allocated, and given back when the
// storage goes: the constants of a load are charged to the program's own account, the
// values of a run to an account of that run, which may hold what the budget leaves
// after the constants. A value that does not fit throws MemoryBudgetExceeded, which the
// executor reports as a ProgramError(memory) naming the op that made it.
#include <atomic>
#include <cstddef>
#include <new>
#include <memory>
#include <string>

namespace platform::ml::mlprogram {

// Bytes of physical memory of the machine (the default budget).
std::size_t physicalMemoryBytes();

// The product of `count` and `width`, or SIZE_MAX when it does not fit.
std::size_t saturatedProduct(std::size_t count, std::size_t width);

// A std::bad_alloc, so that whatever catches memory the system refuses catches it too.
class MemoryBudgetExceeded : public std::bad_alloc {
public:
    MemoryBudgetExceeded(std::size_t wanted, std::size_t left, std::size_t limit);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class MemoryAccount {
public:
    explicit MemoryAccount(std::size_t limit) : limit_(limit) {}
    std::size_t limit() const { return limit_; }
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t left() const;
    // Adds `bytes` or throws MemoryBudgetExceeded when they do not fit.
    void charge(std::size_t bytes);
    void release(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

private:
    std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// The account storage made on this thread is charged to (none: each tensor is checked
// against the machine's memory alone).
const std::shared_ptr<MemoryAccount>& currentMemoryAccount();

class MemoryAccountScope {
public:
    explicit MemoryAccountScope(std::shared_ptr<MemoryAccount> account);
    ~MemoryAccountScope();
    MemoryAccountScope(const MemoryAccountScope&) = delete;
    MemoryAccountScope& operator=(const MemoryAccountScope&) = delete;

private:
    std::shared_ptr<MemoryAccount> account_;
    const std::shared_ptr<MemoryAccount>* previous_;
};

// Charges `bytes` to the current account (or checks them against the machine's memory)
// and holds them until the charge is dropped.
class MemoryCharge {
public:
    MemoryCharge() = default;
    explicit MemoryCharge(std::size_t bytes);
    MemoryCharge(MemoryCharge&& other) noexcept;
    MemoryCharge& operator=(MemoryCharge&& other) noexcept;
    ~MemoryCharge();

private:
    std::shared_ptr<MemoryAccount> account_;
    std::size_t bytes_ = 0;
};

}  // namespace platform::ml::mlprogram
