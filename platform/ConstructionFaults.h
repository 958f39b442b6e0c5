#pragma once

#include <new>
#include <system_error>

// A seam for tests of exception safety: a thread arms it to fail at its n-th checkpoint the way
// an allocation or a thread start fails. Processors pass checkpoints at the steps of their
// construction; unarmed, a checkpoint costs a read of a thread-local.
namespace construction_faults
{
enum class Kind
{
    allocation, // std::bad_alloc
    thread      // std::system_error, as from a thread that cannot start
};

struct Armed
{
    int countdown = 0;
    Kind kind = Kind::allocation;
};
inline thread_local Armed armed;

inline void arm(int n, Kind kind)
{
    armed = {n, kind};
}
inline void disarm()
{
    armed = {};
}
// Whether the armed checkpoint is still ahead: a construction that ends armed passed fewer.
inline bool isArmed()
{
    return armed.countdown > 0;
}

inline void checkpoint()
{
    auto& a = armed;
    if (a.countdown <= 0 || --a.countdown > 0) return;
    if (a.kind == Kind::thread)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    throw std::bad_alloc();
}
} // namespace construction_faults
