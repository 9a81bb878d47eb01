// Memory for C++ coroutine frames. A chain of awaits makes and drops a frame per level on every
// call; keeping a few freed blocks per size on each thread saves the allocator round trip.
#include "loom/coro_frame.hpp"

#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace loom::detail {
namespace {

constexpr std::size_t granule = 64;
constexpr std::size_t size_classes = 32;  // frames up to 2 KiB are kept
constexpr unsigned kept_per_class = 64;

struct FreeBlock {
    FreeBlock* next;
};

struct Pool;
// The fast path reads a pointer in the initial TLS block (one load); the owner frees the pool
// when the thread ends.
thread_local Pool* current [[gnu::tls_model("initial-exec")]] = nullptr;

struct Pool {
    FreeBlock* heads[size_classes] = {};
    unsigned counts[size_classes] = {};

    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() {
        current = nullptr;  // frames freed later on this thread go straight back to malloc
        for (FreeBlock* head : heads) {
            while (head != nullptr) {
                std::free(std::exchange(head, head->next));
            }
        }
    }
};

thread_local std::unique_ptr<Pool> owner;

Pool& this_threads_pool() {
    if (current == nullptr) {
        owner = std::make_unique<Pool>();
        current = owner.get();
    }
    return *current;
}

std::size_t class_of(std::size_t size) {
    return (size + granule - 1) / granule;
}

}  // namespace

void* allocate_frame(std::size_t size) {
    std::size_t c = class_of(size);
    if (c >= size_classes) {
        void* block = std::malloc(size);
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        return block;
    }
    Pool& pool = this_threads_pool();
    if (pool.heads[c] != nullptr) {
        --pool.counts[c];
        return std::exchange(pool.heads[c], pool.heads[c]->next);
    }
    void* block = std::malloc(c * granule);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void free_frame(void* block, std::size_t size) noexcept {
    std::size_t c = class_of(size);
    Pool* pool = current;
    if (c >= size_classes || pool == nullptr || pool->counts[c] >= kept_per_class) {
        std::free(block);
        return;
    }
    ++pool->counts[c];
    pool->heads[c] = new (block) FreeBlock{pool->heads[c]};
}

}  // namespace loom::detail
