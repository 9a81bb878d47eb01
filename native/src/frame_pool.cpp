// Frame memory: what the inline paths of FramePromise's operator new and delete leave here.
#include "loom/coro_frame.hpp"

#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace loom::detail {
namespace {

// Owns this thread's pool and frees it when the thread ends.
struct PoolOwner {
    FramePool pool;

    PoolOwner() = default;
    PoolOwner(const PoolOwner&) = delete;
    PoolOwner& operator=(const PoolOwner&) = delete;
    ~PoolOwner() {
        frame_pool = nullptr;  // frames freed later on this thread go straight back to malloc
        for (FramePool::FreeBlock* head : pool.heads) {
            while (head != nullptr) {
                std::free(std::exchange(head, head->next));
            }
        }
    }
};

thread_local std::unique_ptr<PoolOwner> owner;

void* checked_malloc(std::size_t size) {
    void* block = std::malloc(size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

}  // namespace

void* allocate_frame(std::size_t size) {
    std::size_t c = FramePool::class_of(size);
    if (c >= FramePool::classes) {
        return checked_malloc(size);
    }
    if (frame_pool == nullptr) {
        owner = std::make_unique<PoolOwner>();
        frame_pool = &owner->pool;
    }
    // A block of a class fits every frame of that class when it comes back.
    return checked_malloc(c * FramePool::granule);
}

void free_frame(void* block, std::size_t) noexcept {
    std::free(block);
}

}  // namespace loom::detail
