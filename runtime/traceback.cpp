// Synthetic traceback entries for failed steps, with a sorted cache of their code objects.
#include "runtime.h"

#include <cstring>

namespace vorn {

namespace {

constexpr std::int32_t cache_growth = 64;

CodeObjectCache& code_cache() noexcept { return runtime_state.code_cache; }

}  // namespace

std::int32_t bisect_code_cache(const CodeCacheEntry* entries, std::int32_t count, std::int32_t key) noexcept {
    std::int32_t end = count - 1;
    // Keys usually arrive in rising order: placing one at the end needs no search.
    if (key > entries[end].key) return count;
    std::int32_t start = 0;
    std::int32_t mid = 0;
    while (start < end) {
        mid = start + (end - start) / 2;
        if (key < entries[mid].key) {
            end = mid;
        } else if (key > entries[mid].key) {
            start = mid + 1;
        } else {
            return mid;
        }
    }
    return key <= entries[mid].key ? mid : mid + 1;
}

Ref find_cached_code(std::int32_t key) noexcept {
    const CodeObjectCache& cache = code_cache();
    if (key == 0 || !cache.entries) return Ref();
    const std::int32_t pos = bisect_code_cache(cache.entries, cache.count, key);
    if (pos < cache.count && cache.entries[pos].key == key)
        return Ref::borrow(reinterpret_cast<PyObject*>(cache.entries[pos].code));
    return Ref();
}

void insert_cached_code(std::int32_t key, PyCodeObject* code) noexcept {
    CodeObjectCache& cache = code_cache();
    if (key == 0) return;
    if (!cache.entries) {
        auto* entries = static_cast<CodeCacheEntry*>(PyMem_Malloc(cache_growth * sizeof(CodeCacheEntry)));
        if (!entries) return;
        Py_INCREF(code);
        entries[0] = {code, key};
        cache.entries = entries;
        cache.capacity = cache_growth;
        cache.count = 1;
        return;
    }
    const std::int32_t pos = bisect_code_cache(cache.entries, cache.count, key);
    if (cache.count == cache.capacity) {
        const std::int32_t capacity = cache.capacity + cache_growth;
        auto* entries = static_cast<CodeCacheEntry*>(
            PyMem_Realloc(cache.entries, static_cast<size_t>(capacity) * sizeof(CodeCacheEntry)));
        if (!entries) return;
        cache.entries = entries;
        cache.capacity = capacity;
    }
    std::memmove(&cache.entries[pos + 1], &cache.entries[pos],
                 static_cast<size_t>(cache.count - pos) * sizeof(CodeCacheEntry));
    cache.count += 1;
    Py_INCREF(code);
    cache.entries[pos] = {code, key};
}

Ref create_traceback_code(int native_line, int python_line, const char* file_name) noexcept {
    // Declared in reverse of their release order: the file name goes first.
    Ref function;
    Ref file = Ref::steal(PyUnicode_FromString(file_name));
    if (!file) return Ref();
    const ModuleIdentity& identity = *runtime_state.identity;
    function = Ref::steal(native_line
                                  ? PyUnicode_FromFormat("%s (%s:%d)", identity.traceback_function_name,
                                                         identity.native_source_path, native_line)
                                  : PyUnicode_FromString(identity.traceback_function_name));
    if (!function) return Ref();
    return Ref::steal(reinterpret_cast<PyObject*>(
        compat::new_traceback_code(file.get(), function.get(), python_line,
                                   runtime_state.empty_bytes, runtime_state.empty_tuple)));
}

void add_traceback_entry(int native_line, int python_line, const char* file_name) noexcept {
    PyThreadState* ts = compat::unchecked_thread_state();
    // The entry belongs to the exception being reported; without one there is nothing to add it to.
    if (!PyErr_Occurred()) return;
    // Set aside for the whole step: what it calls may run Python code (the option's truth
    // test, the file name's decoding by a non-UTF-8 filesystem codec, a code watcher from
    // 3.12 on) that would replace, clear or trip over a pending exception, and from 3.8 on
    // PyFrame_New gives up when one is pending and the globals lack __builtins__ (a failure
    // before the module binds it). A failure of the step itself is dropped, so that the
    // import reports its own error, without the entry.
    compat::PendingException reported = compat::take_pending_exception(ts);
    if (native_line) native_line = resolve_c_line_set_aside(native_line);
    const std::int32_t key = native_line ? -native_line : python_line;

    Ref code;
    if (key != 0 && code_cache().entries) code = find_cached_code(key);
    if (!code) {
        code = create_traceback_code(native_line, python_line, file_name);
        if (code) insert_cached_code(key, reinterpret_cast<PyCodeObject*>(code.get()));
    }
    Ref frame;
    if (code)
        frame = Ref::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(ts, reinterpret_cast<PyCodeObject*>(code.get()), runtime_state.module_dict, nullptr)));
    compat::put_back_pending_exception(ts, reported);
    if (frame) {
        compat::set_frame_line(reinterpret_cast<PyFrameObject*>(frame.get()), python_line);
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    }
    code.reset();  // the code object goes before the frame
}

}  // namespace vorn
