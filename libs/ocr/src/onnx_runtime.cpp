/*
 * Loads ONNX Runtime's shared library once per process, keeps its function table and one
 * environment in a process-wide Runtime guarded by a single mutex, and wraps model sessions around
 * that table. load_onnx_runtime may pick a library by path; otherwise the first call that needs
 * the runtime opens kOnnxRuntimeFile through the system search. The environment is created lazily
 * by the first OnnxSession::create, and commit_onnx_environment tells a caller whether it was the
 * first to claim it. OnnxSession::run feeds a float tensor to a session's first input, reads its
 * first output back as floats, and frees every runtime handle through scope guards.
 */
#include "nimbrel/ocr/onnx_runtime.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <utility>

#include "nimbrel/platform/dynamic_library.hpp"

// The slice of ONNX Runtime's C interface used here. The library hands out a
// table of function pointers whose order is fixed by its API version 1 and
// only ever appended to; the entries below are named by their index in it.
struct OrtEnv;
struct OrtStatus;
struct OrtSessionOptions;
struct OrtSession;
struct OrtMemoryInfo;
struct OrtValue;
struct OrtAllocator;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;

namespace nimbrel::ocr {
namespace {

// Must match the layout of the struct that OrtGetApiBase returns, because only these two fields
// are read by position.
struct OrtApiBase {
    const void* const* (*GetApi)(std::uint32_t version);
    const char* (*GetVersionString)();
};

// A version that has every entry used (the newest, 130, came with version 3).
constexpr std::uint32_t kApiVersion = 10;

// Each value indexes the table that GetApi returns. entry() casts that slot to whatever function
// type the caller names, so a wrong index or signature here is not caught by the compiler.
enum Entry : int {
    kGetErrorMessage = 2,
    kCreateEnv = 3,
    kCreateSessionFromArray = 8,
    kRun = 9,
    kCreateSessionOptions = 10,
    kSetSessionGraphOptimizationLevel = 23,
    kSetIntraOpNumThreads = 24,
    kSetInterOpNumThreads = 25,
    kSessionGetInputName = 36,
    kSessionGetOutputName = 37,
    kCreateTensorWithDataAsOrtValue = 49,
    kGetTensorMutableData = 51,
    kGetTensorElementType = 60,
    kGetDimensionsCount = 61,
    kGetDimensions = 62,
    kGetTensorShapeElementCount = 64,
    kGetTensorTypeAndShape = 65,
    kCreateCpuMemoryInfo = 69,
    kAllocatorFree = 76,
    kGetAllocatorWithDefaultOptions = 78,
    kReleaseEnv = 92,
    kReleaseStatus = 93,
    kReleaseMemoryInfo = 94,
    kReleaseSession = 95,
    kReleaseValue = 96,
    kReleaseTensorTypeAndShapeInfo = 99,
    kReleaseSessionOptions = 100,
    kAddSessionConfigEntry = 130,
};

// Enumeration values of the interface.
constexpr int kLoggingLevelError = 3;      // OrtLoggingLevel
constexpr int kGraphOptimizationAll = 99;  // GraphOptimizationLevel
constexpr int kDeviceAllocator = 0;        // OrtAllocatorType
constexpr int kMemTypeDefault = 0;         // OrtMemType
constexpr int kElementFloat = 1;           // ONNXTensorElementDataType

// The single runtime behind g_runtime. library keeps the shared object open for as long as api
// points into it.
struct Runtime {
    std::optional<platform::DynamicLibrary> library;
    const void* const* api = nullptr;
    std::string version;
    // Committed: the environment this process uses is ours. It is made (some
    // 50 ms of ONNX Runtime's own set-up) at the first session.
    bool committed = false;
    // Stays null until environment() creates it. OnnxSession::create reads it through g_runtime
    // once environment() has returned.
    OrtEnv* env = nullptr;
};

// Guards g_runtime and Runtime's fields while loading, committing and creating the environment.
// run() and the session destructor read g_runtime->api without it, and rely on g_runtime never
// being reassigned or freed in this file once set.
std::mutex g_mutex;
// Kept for the process's life: sessions and their thread pools hold on to it.
Runtime* g_runtime = nullptr;

// The const_cast only strips the table's const, so reinterpret_cast can turn the stored object
// pointer into a function pointer of type F.
template <class F>
F entry(const void* const* api, Entry e) {
    return reinterpret_cast<F>(const_cast<void*>(api[e]));
}

// Caller holds g_mutex. Fails if the library lacks OrtGetApiBase or if GetApi returns null for
// kApiVersion. The Runtime allocated on success is never deleted.
Status load_locked(const std::string& path) {
    // A second load still proves its file is a runtime, but the first one
    // loaded stays the process's runtime.
    auto lib = platform::DynamicLibrary::open(path);
    if (!lib) return fail(lib.error());
    auto get_base = reinterpret_cast<const OrtApiBase* (*)()>(lib->symbol("OrtGetApiBase"));
    if (!get_base) return fail("the library has no OrtGetApiBase entry point");
    const OrtApiBase* base = get_base();
    const void* const* api = base ? base->GetApi(kApiVersion) : nullptr;
    if (!api) return fail("the library does not offer the interface version used here");
    if (g_runtime) return {};
    auto* rt = new Runtime();
    rt->library = std::move(*lib);
    rt->api = api;
    // A library that gives no version string yields an empty version instead of building a
    // std::string from null.
    rt->version = base->GetVersionString ? base->GetVersionString() : "";
    g_runtime = rt;
    return {};
}

// Caller holds g_mutex. Falls back to the system search only when nothing was loaded by path. A
// failed search is not remembered, so the next caller searches again.
Result<Runtime*> runtime_locked() {
    if (!g_runtime) {
        if (auto ok = load_locked(kOnnxRuntimeFile); !ok)
            return fail(fmt::format("ONNX Runtime library {} not found by the system search: {}", kOnnxRuntimeFile,
                                    ok.error().message()));
    }
    return g_runtime;
}

// Turns a returned status into an error and releases it.
Status check(const void* const* api, OrtStatus* status) {
    // A null status means success. Otherwise the message is copied into a std::string before the
    // status is released, because the text belongs to the status.
    if (!status) return {};
    std::string message = entry<const char* (*)(const OrtStatus*)>(api, kGetErrorMessage)(status);
    entry<void (*)(OrtStatus*)>(api, kReleaseStatus)(status);
    return fail(std::move(message));
}

// Creates the environment at most once, under the lock. If creation fails, env stays null and
// committed is unchanged, so a later call retries. Once it succeeds, committed is true, so a later
// commit_onnx_environment returns false.
Result<const void* const*> environment() {
    std::lock_guard lock(g_mutex);
    auto rt = runtime_locked();
    if (!rt) return fail(rt.error());
    if (!(*rt)->env) {
        OrtEnv* env = nullptr;
        auto create = entry<OrtStatus* (*)(int, const char*, OrtEnv**)>((*rt)->api, kCreateEnv);
        if (auto ok = check((*rt)->api, create(kLoggingLevelError, "nimbrel", &env)); !ok) return fail(ok.error());
        (*rt)->env = env;
        (*rt)->committed = true;
    }
    return (*rt)->api;
}

}  // namespace

Status load_onnx_runtime(const std::string& path) {
    std::lock_guard lock(g_mutex);
    return load_locked(path);
}

// Marks the environment as claimed without creating it. Returns true only to the first claimant,
// counting environment() creating it. Because it also forces the runtime lookup, a missing library
// shows up here as an error.
Result<bool> commit_onnx_environment() {
    std::lock_guard lock(g_mutex);
    auto rt = runtime_locked();
    if (!rt) return fail(rt.error());
    return !std::exchange((*rt)->committed, true);
}

// The text recorded when the library was loaded; empty if the library gave none.
Result<std::string> onnx_runtime_version() {
    std::lock_guard lock(g_mutex);
    auto rt = runtime_locked();
    if (!rt) return fail(rt.error());
    return (*rt)->version;
}

Result<std::shared_ptr<const OnnxSession>> OnnxSession::create(std::span<const std::uint8_t> model,
                                                               int intra_op_threads) {
    auto api_r = environment();
    if (!api_r) return fail(api_r.error());
    const void* const* api = *api_r;
    // environment() has just succeeded, so g_runtime is set and env is non-null; it is read here
    // without the lock.
    OrtEnv* env = g_runtime->env;

    OrtSessionOptions* options = nullptr;
    if (auto ok = check(api, entry<OrtStatus* (*)(OrtSessionOptions**)>(api, kCreateSessionOptions)(&options)); !ok)
        return fail(ok.error());
    // Scope guard: the options are released on every return from here on, on success as well as
    // failure.
    struct ReleaseOptions {
        const void* const* api;
        OrtSessionOptions* o;
        ~ReleaseOptions() { entry<void (*)(OrtSessionOptions*)>(api, kReleaseSessionOptions)(o); }
    } release_options{api, options};
    using SetInt = OrtStatus* (*)(OrtSessionOptions*, int);
    // Sets the configured intra-op threads, one inter-op thread and full graph optimisation. Any
    // rejected value fails the creation.
    for (auto [e, v] : {std::pair{kSetIntraOpNumThreads, intra_op_threads}, std::pair{kSetInterOpNumThreads, 1},
                        std::pair{kSetSessionGraphOptimizationLevel, kGraphOptimizationAll}}) {
        if (auto ok = check(api, entry<SetInt>(api, e)(options, v)); !ok) return fail(ok.error());
    }
    // Idle pool threads sleep instead of spinning: the service shares its
    // cores with everything else on the machine (measured: spinning made a
    // page four times slower on a busy machine).
    using SetEntry = OrtStatus* (*)(OrtSessionOptions*, const char*, const char*);
    for (const char* key : {"session.intra_op.allow_spinning", "session.inter_op.allow_spinning"}) {
        if (auto ok = check(api, entry<SetEntry>(api, kAddSessionConfigEntry)(options, key, "0")); !ok)
            return fail(ok.error());
    }

    // Made before the session so the runtime writes the handle straight into session_. If a later
    // step fails, dropping s runs the destructor, which releases whatever session_ holds.
    std::shared_ptr<OnnxSession> s(new OnnxSession());
    auto from_array =
        entry<OrtStatus* (*)(const OrtEnv*, const void*, std::size_t, const OrtSessionOptions*, OrtSession**)>(
            api, kCreateSessionFromArray);
    // The model is passed as a pointer and length, so the caller's bytes must stay alive for this
    // call.
    if (auto ok = check(api, from_array(env, model.data(), model.size(), options, &s->session_)); !ok)
        return fail(ok.error());

    OrtAllocator* allocator = nullptr;
    if (auto ok = check(api, entry<OrtStatus* (*)(OrtAllocator**)>(api, kGetAllocatorWithDefaultOptions)(&allocator));
        !ok)
        return fail(ok.error());
    using GetName = OrtStatus* (*)(const OrtSession*, std::size_t, OrtAllocator*, char**);
    // Only index 0 is queried, so a model's first input and first output are the ones run() feeds
    // and reads. Each name is copied into a std::string member before the allocator's buffer is
    // freed; a failure to free it is ignored.
    for (auto [e, out] :
         {std::pair{kSessionGetInputName, &s->input_name_}, std::pair{kSessionGetOutputName, &s->output_name_}}) {
        char* name = nullptr;
        if (auto ok = check(api, entry<GetName>(api, e)(s->session_, 0, allocator, &name)); !ok)
            return fail(ok.error());
        *out = name;
        (void)check(api, entry<OrtStatus* (*)(OrtAllocator*, void*)>(api, kAllocatorFree)(allocator, name));
    }
    return std::shared_ptr<const OnnxSession>(std::move(s));
}

// Goes through g_runtime->api, so this relies on the runtime having been loaded before any session
// existed.
OnnxSession::~OnnxSession() {
    if (session_) entry<void (*)(OrtSession*)>(g_runtime->api, kReleaseSession)(session_);
}

// Each call makes and releases its own memory info, input value and output value, so calls share
// no per-call handles.
Result<Tensor> OnnxSession::run(const Tensor& input) const {
    const void* const* api = g_runtime->api;
    OrtMemoryInfo* memory = nullptr;
    if (auto ok = check(api, entry<OrtStatus* (*)(int, int, OrtMemoryInfo**)>(api, kCreateCpuMemoryInfo)(
                                 kDeviceAllocator, kMemTypeDefault, &memory));
        !ok)
        return fail(ok.error());
    struct ReleaseMemory {
        const void* const* api;
        OrtMemoryInfo* m;
        ~ReleaseMemory() { entry<void (*)(OrtMemoryInfo*)>(api, kReleaseMemoryInfo)(m); }
    } release_memory{api, memory};

    auto release_value = entry<void (*)(OrtValue*)>(api, kReleaseValue);
    OrtValue* in = nullptr;
    auto with_data = entry<OrtStatus* (*)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*, std::size_t,
                                          int, OrtValue**)>(api, kCreateTensorWithDataAsOrtValue);
    // Wraps input.data in place without copying, hence the const_cast. The byte length is the
    // element count times sizeof(float), and the buffer outlives the value, which is released
    // right after Run.
    if (auto ok = check(api, with_data(memory, const_cast<float*>(input.data.data()), input.data.size() * sizeof(float),
                                       input.shape.data(), input.shape.size(), kElementFloat, &in));
        !ok)
        return fail(ok.error());
    const char* in_names[] = {input_name_.c_str()};
    const char* out_names[] = {output_name_.c_str()};
    OrtValue* out = nullptr;
    auto run = entry<OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*,
                                    std::size_t, const char* const*, std::size_t, OrtValue**)>(api, kRun);
    const OrtValue* inputs[] = {in};
    Status ran = check(api, run(session_, nullptr, in_names, inputs, 1, out_names, 1, &out));
    // Released before the run's status is checked, so the input value is freed on both paths.
    release_value(in);
    if (!ran) return fail(ran.error());
    // Set up only after a successful Run, when out is known to hold a value that must be released.
    struct ReleaseOut {
        void (*release)(OrtValue*);
        OrtValue* v;
        ~ReleaseOut() { release(v); }
    } release_out{release_value, out};

    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (auto ok = check(api, entry<OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**)>(
                                 api, kGetTensorTypeAndShape)(out, &info));
        !ok)
        return fail(ok.error());
    struct ReleaseInfo {
        const void* const* api;
        OrtTensorTypeAndShapeInfo* i;
        ~ReleaseInfo() { entry<void (*)(OrtTensorTypeAndShapeInfo*)>(api, kReleaseTensorTypeAndShapeInfo)(i); }
    } release_info{api, info};
    int type = 0;
    if (auto ok = check(api, entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int*)>(api, kGetTensorElementType)(
                                 info, &type));
        !ok)
        return fail(ok.error());
    // Any element type other than float is refused before the data pointer is read as floats.
    if (type != kElementFloat)
        return fail(fmt::format("the model's output is not a float tensor (element type {})", type));
    std::size_t rank = 0, count = 0;
    if (auto ok = check(api, entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>(
                                 api, kGetDimensionsCount)(info, &rank));
        !ok)
        return fail(ok.error());
    Tensor result;
    result.shape.resize(rank);
    if (auto ok = check(api, entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t)>(
                                 api, kGetDimensions)(info, result.shape.data(), rank));
        !ok)
        return fail(ok.error());
    if (auto ok = check(api, entry<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>(
                                 api, kGetTensorShapeElementCount)(info, &count));
        !ok)
        return fail(ok.error());
    void* data = nullptr;
    if (auto ok = check(api, entry<OrtStatus* (*)(OrtValue*, void**)>(api, kGetTensorMutableData)(out, &data)); !ok)
        return fail(ok.error());
    const float* f = static_cast<const float*>(data);
    // count is the product of the dimensions: for a rank-3 output of 1 x 40 x 97 that is 3880
    // floats. They are copied out before release_out frees the runtime's buffer on return.
    result.data.assign(f, f + count);
    return result;
}

}  // namespace nimbrel::ocr
