#include "host/resident.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

namespace {

// Segments of a program: text, constants, headers; a linker gives a handful.
constexpr int SEGMENT_MAX = 8;
// The stack given back below the caller: the deepest start-up's calls reach,
// and within the gap Linux keeps free below a stack, so that nothing else
// can be mapped in this range (a range partly unmapped is given back where
// it is mapped).
constexpr uintptr_t STACK_TRIM_BYTES = 256 * 1024;

struct segment {
    uintptr_t start;
    uintptr_t end;
};

struct program_pages {
    bool found;
    bool text_relocations;
    int count;
    segment segments[SEGMENT_MAX];
};

program_pages pages;
bool split;
bool trimmed_once;
bool asked;
struct timespec last_trim;

uintptr_t page_size()
{
    return static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
}

bool has_text_relocations(const struct dl_phdr_info *info, const ElfW(Phdr) *dynamic)
{
    const ElfW(Dyn) *entry = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + dynamic->p_vaddr);
    for (; entry->d_tag != DT_NULL; entry++) {
        if (entry->d_tag == DT_TEXTREL)
            return true;
        if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL))
            return true;
    }
    return false;
}

// The program itself is the first object reported; its segments are
// collected before any is given back, as the headers read here are in one.
int collect_program(struct dl_phdr_info *info, size_t, void *)
{
    uintptr_t page = page_size();
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        if (ph->p_type == PT_DYNAMIC && has_text_relocations(info, ph))
            pages.text_relocations = true;
        if (ph->p_type != PT_LOAD || (ph->p_flags & PF_W) || pages.count == SEGMENT_MAX)
            continue;
        uintptr_t start = info->dlpi_addr + ph->p_vaddr;
        pages.segments[pages.count].start = start & ~(page - 1);
        pages.segments[pages.count].end = (start + ph->p_memsz + page - 1) & ~(page - 1);
        pages.count++;
    }
    pages.found = true;
    return 1;
}

void split_into_pages(uintptr_t page)
{
    for (int i = 0; i < pages.count; i++)
        for (uintptr_t at = pages.segments[i].start + page; at < pages.segments[i].end; at += 2 * page)
            madvise(reinterpret_cast<void *>(at), page, MADV_RANDOM);
}

int64_t elapsed_ns(const struct timespec *from, const struct timespec *to)
{
    return (to->tv_sec - from->tv_sec) * 1000000000LL + (to->tv_nsec - from->tv_nsec);
}

} // namespace

void resident_trim()
{
    uintptr_t page = page_size();
    if (!pages.found)
        dl_iterate_phdr(collect_program, nullptr);
    if (!pages.text_relocations) {
        if (!split) {
            split_into_pages(page);
            split = true;
        }
        for (int i = 0; i < pages.count; i++)
            madvise(reinterpret_cast<void *>(pages.segments[i].start), pages.segments[i].end - pages.segments[i].start,
                    MADV_DONTNEED);
    }
    // One page below this frame is kept for the calls the caller makes next.
    uintptr_t below = (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) & ~(page - 1)) - page;
    madvise(reinterpret_cast<void *>(below - STACK_TRIM_BYTES), STACK_TRIM_BYTES, MADV_DONTNEED);
}

void resident_trim_soon()
{
    asked = true;
}

void resident_rest()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (trimmed_once && !asked && elapsed_ns(&last_trim, &now) < RESIDENT_TRIM_SECONDS * 1000000000LL)
        return;
    resident_trim();
    trimmed_once = true;
    asked = false;
    last_trim = now;
}
