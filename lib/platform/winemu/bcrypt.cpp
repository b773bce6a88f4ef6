/*
 * Serves random bytes from the kernel's getrandom behind the bcrypt provider calls. Opening
 * registers an object that carries nothing beyond its kind, so a handle only shows that a provider
 * was opened. Generating checks that handle or, with the system-preferred flag, needs none. The
 * failure paths set the last error as well as returning a status.
 */
#include "winemu/bcrypt.h"

#include <cerrno>
#include <string_view>
#include <sys/random.h>

#include "winemu/handles.h"
#include "winemu/internal.h"
#include "winemu/lasterror.h"

namespace {

struct rng_object : winemu::object {
    rng_object() : object(winemu::object_kind::rng) {}
};

bool is_rng(BCRYPT_ALG_HANDLE h)
{
    winemu::object *o = winemu::find_object(h);
    return o != nullptr && o->kind == winemu::object_kind::rng;
}

}  // namespace

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE *phAlgorithm, LPCWSTR pszAlgId, LPCWSTR pszImplementation,
                                     ULONG dwFlags)
{
    if (phAlgorithm == nullptr || pszAlgId == nullptr || dwFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    if (std::u16string_view(pszAlgId) != BCRYPT_RNG_ALGORITHM || pszImplementation != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return STATUS_NOT_FOUND;
    }
    *phAlgorithm = winemu::register_object(new rng_object);
    return STATUS_SUCCESS;
}

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG dwFlags)
{
    bool system_preferred = (dwFlags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0;
    // The two ways exclude each other: with the flag the handle must be null, without it the
    // handle must be an open rng object.
    if (system_preferred ? hAlgorithm != nullptr : !is_rng(hAlgorithm)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return STATUS_INVALID_HANDLE;
    }
    // A null buffer passes only with a zero count, where the loop below never runs.
    if ((dwFlags & ~BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0 || (pbBuffer == nullptr && cbBuffer != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG done = 0;
    // The kernel may deliver fewer bytes than asked: of 300 wanted, 256 received leaves 44 to
    // fetch at offset 256.
    while (done < cbBuffer) {
        ssize_t got = ::getrandom(pbBuffer + done, cbBuffer - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // A return of 0 leaves no errno to translate, so EIO takes its place.
            winemu::set_last_error_from_errno(got < 0 ? errno : EIO);
            return STATUS_INVALID_PARAMETER;
        }
        done += static_cast<ULONG>(got);
    }
    return STATUS_SUCCESS;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags)
{
    (void)dwFlags;
    if (!is_rng(hAlgorithm)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return STATUS_INVALID_HANDLE;
    }
    CloseHandle(hAlgorithm);
    return STATUS_SUCCESS;
}
