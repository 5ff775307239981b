// SPDX-License-Identifier: MIT
// qor-probe's check of a big file in a mapping: a whole image is whole,
// with its end; one cut short before the check, and one cut short after
// its size was taken (as when another process truncates it under the
// mapping), is truncated, and no SIGBUS ends the process.
//
// usage: mapped_check_test SAMPLES_DIR
#include "probe.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A whole image of about five MiB: the sample's own segments after 80
// comment segments of 64 KiB, so that it spans two mapped windows.
std::string big_image(const std::string &samples)
{
    std::ifstream in(samples + "/ring.jpg", std::ios::binary);
    std::string ring((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string image = "\xFF\xD8";
    for (int i = 0; i < 80; i++)
        image += std::string("\xFF\xFE\xFF\xFF", 4) + std::string(65533, 'c');
    return image + ring.substr(2);
}

int failures = 0;

void expect(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "FAIL %s\n", what);
        failures++;
    }
}

// The answer of a check of the file holding image, cut to `cut` bytes
// (when shorter) after its size was taken.
qor_probe::Answer check_cut(const std::string &image, size_t cut)
{
    FILE *file = std::tmpfile();
    std::fwrite(image.data(), 1, image.size(), file);
    std::fflush(file);
    int fd = fileno(file);
    lseek(fd, 0, SEEK_SET);
    if (cut < image.size() && ftruncate(fd, static_cast<off_t>(cut)) != 0)
        std::perror("ftruncate");
    qor_probe::Answer answer = qor_probe::check_mapped(fd, image.size(), false);
    std::fclose(file);
    return answer;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: mapped_check_test SAMPLES_DIR\n");
        return 2;
    }
    qor_probe::on_sigbus_map_zeros();
    std::string image = big_image(argv[1]);
    expect(image.size() > qor_probe::mapped_window_size, "the image spans two windows");
    qor_probe::Answer whole = check_cut(image, image.size());
    expect(whole.verdict == qor_probe::Answer::whole && whole.end == image.size(), "whole");
    // Cut in the first window, in the second, and inside the first page.
    for (size_t cut : {size_t{3} << 20, (size_t{9} << 19) + 100, size_t{100}}) {
        qor_probe::Answer answer = check_cut(image, cut);
        expect(answer.verdict == qor_probe::Answer::truncated, "cut under the mapping");
        expect(answer.read == cut, "the cut file read to its new end");
    }
    return failures == 0 ? 0 : 1;
}
