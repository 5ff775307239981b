/* SPDX-License-Identifier: MIT */
#include "qor_jpeg_source.h"

/* After jpeglib.h, which it needs. */
#include <jerror.h>

/* The source lives in the decompressor's permanent pool, which
 * jpeg_destroy_decompress frees; the manager comes first, so that info->src
 * points at the whole source. */
struct stream_source {
    struct jpeg_source_mgr manager;
    qor_stream *stream;
    boolean at_start; /* no byte read yet */
    JOCTET buffer[4096];
};

static void init_source(j_decompress_ptr info)
{
    ((struct stream_source *)info->src)->at_start = TRUE;
}

static boolean fill_input_buffer(j_decompress_ptr info)
{
    struct stream_source *source = (struct stream_source *)info->src;
    int n = qor_stream_read_some(source->stream, source->buffer, (int)sizeof source->buffer);

    if (n < 0)
        ERREXIT(info, JERR_FILE_READ);
    if (n == 0) {
        if (source->at_start)
            ERREXIT(info, JERR_INPUT_EMPTY);
        /* An image cut short: warn, and end it, as libjpeg's sources do. */
        WARNMS(info, JWRN_JPEG_EOF);
        source->buffer[0] = 0xFF;
        source->buffer[1] = JPEG_EOI;
        n = 2;
    }
    source->manager.next_input_byte = source->buffer;
    source->manager.bytes_in_buffer = (size_t)n;
    source->at_start = FALSE;
    return TRUE;
}

static void skip_input_data(j_decompress_ptr info, long count)
{
    struct jpeg_source_mgr *manager = info->src;

    if (count <= 0)
        return;
    while ((size_t)count > manager->bytes_in_buffer) {
        count -= (long)manager->bytes_in_buffer;
        fill_input_buffer(info);
    }
    manager->next_input_byte += count;
    manager->bytes_in_buffer -= (size_t)count;
}

static void term_source(j_decompress_ptr info)
{
    (void)info;
}

void qor_jpeg_source(j_decompress_ptr info, qor_stream *stream)
{
    struct stream_source *source = (struct stream_source *)info->src;

    /* A source of another kind, or none yet: a new one in the pool. */
    if (!source || source->manager.init_source != init_source) {
        source = (struct stream_source *)(*info->mem->alloc_small)((j_common_ptr)info,
                                                                   JPOOL_PERMANENT, sizeof *source);
        info->src = &source->manager;
    }
    source->manager.init_source = init_source;
    source->manager.fill_input_buffer = fill_input_buffer;
    source->manager.skip_input_data = skip_input_data;
    source->manager.resync_to_restart = jpeg_resync_to_restart;
    source->manager.term_source = term_source;
    source->manager.bytes_in_buffer = 0;
    source->manager.next_input_byte = NULL;
    source->stream = stream;
}
