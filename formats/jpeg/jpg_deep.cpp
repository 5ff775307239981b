// SPDX-License-Identifier: MIT
// The deep level of the check (first cut: the structure walk alone).
#include <qor/jpg.h>

#include "jpg_walk.h"
#include "qor_stream_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

// JPG_DEEP_MEMORY_DEFAULT, whose C cast C++ warns about.
constexpr size_t default_memory_limit = size_t{256} << 20;

struct jpg_deep_checker {
    jpg_checker walk;
    size_t memory_limit;
    int answer;
};

jpg_deep_checker *jpg_deep_checker_new(size_t memory_limit)
{
    void *memory = std::malloc(sizeof(jpg_deep_checker));
    if (!memory) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *checker = new (memory) jpg_deep_checker{};
    checker->memory_limit = memory_limit == 0 ? default_memory_limit : memory_limit;
    jpg_deep_checker_reset(checker);
    return checker;
}

void jpg_deep_checker_reset(jpg_deep_checker *checker)
{
    jpg_checker_init(&checker->walk);
    checker->answer = JPG_NEED_MORE;
}

int jpg_deep_checker_feed(jpg_deep_checker *checker, const void *data, size_t size)
{
    return jpg_checker_feed(&checker->walk, data, size);
}

int jpg_deep_checker_finish(jpg_deep_checker *checker)
{
    return jpg_checker_finish(&checker->walk);
}

uint64_t jpg_deep_checker_end(const jpg_deep_checker *checker)
{
    return jpg_checker_end(&checker->walk);
}

void jpg_deep_checker_damage(const jpg_deep_checker *, jpg_damage *damage)
{
    *damage = jpg_damage{};
}

void jpg_deep_checker_free(jpg_deep_checker *checker)
{
    std::free(checker);
}

int jpg_check_deep(qor_stream *stream, size_t memory_limit, jpg_damage *damage)
{
    jpg_deep_checker *checker = jpg_deep_checker_new(memory_limit);
    if (!checker)
        return -1;
    int answer = JPG_NEED_MORE;
    for (;;) {
        const unsigned char *bytes = nullptr;
        int n = qor_stream_peek(stream, &bytes);
        if (n < 0) {
            answer = -1;
            break;
        }
        if (n == 0) {
            answer = jpg_deep_checker_finish(checker);
            break;
        }
        uint64_t before = jpg_checker_taken(&checker->walk);
        answer = jpg_deep_checker_feed(checker, bytes, static_cast<size_t>(n));
        qor_stream_consume(stream, static_cast<int>(jpg_checker_taken(&checker->walk) - before));
        if (answer != JPG_NEED_MORE)
            break;
    }
    if (damage)
        jpg_deep_checker_damage(checker, damage);
    jpg_deep_checker_free(checker);
    return answer;
}

int jpg_check_buffer_deep(const void *data, size_t size, size_t memory_limit, jpg_damage *damage)
{
    jpg_deep_checker *checker = jpg_deep_checker_new(memory_limit);
    if (!checker)
        return -1;
    int answer = jpg_deep_checker_feed(checker, data, size);
    if (damage)
        jpg_deep_checker_damage(checker, damage);
    jpg_deep_checker_free(checker);
    return answer;
}
