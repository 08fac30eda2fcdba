/*
 * Passes small inputs through zlib, Brotli, libjpeg and OpenJPEG and back again, wholly in memory,
 * to show that each library is linked and works in both directions. The zlib and Brotli tests
 * share one compressible sample and also check that damaged or cut data is rejected. The JPEG test
 * allows a small error per sample, while the OpenJPEG test demands exact equality. OpenJPEG
 * reaches its data through callbacks that read and write an OpjBuffer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openjpeg.h>
#include <zlib.h>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace {

// Repeats twelve characters and raises them by one every 997 bytes, from 0 up to 4 at the end. The
// repetition lets both compressors get below a quarter of the size.
std::vector<uint8_t> SampleText() {
  std::vector<uint8_t> data;
  for (int i = 0; i < 4000; ++i) data.push_back(static_cast<uint8_t>("stream data "[i % 12] + (i / 997)));
  return data;
}

TEST(ThirdPartyTest, ZlibRoundTrip) {
  const std::vector<uint8_t> input = SampleText();
  // compressBound gives the worst-case size, so compress2 cannot run out of room.
  std::vector<uint8_t> packed(compressBound(input.size()));
  // The size goes in as the capacity and comes out as the number of bytes written. The same holds
  // for outputSize, which is why it is set again before the second uncompress.
  uLongf packedSize = packed.size();
  ASSERT_EQ(compress2(packed.data(), &packedSize, input.data(), input.size(), Z_BEST_COMPRESSION), Z_OK);
  EXPECT_LT(packedSize, input.size() / 4);

  std::vector<uint8_t> output(input.size());
  uLongf outputSize = output.size();
  ASSERT_EQ(uncompress(output.data(), &outputSize, packed.data(), packedSize), Z_OK);
  output.resize(outputSize);
  EXPECT_EQ(output, input);

  packed[packedSize / 2] ^= 0x55;  // the Adler-32 check or the stream itself must catch this
  outputSize = input.size();
  EXPECT_NE(uncompress(output.data(), &outputSize, packed.data(), packedSize), Z_OK);
}

TEST(ThirdPartyTest, BrotliRoundTrip) {
  const std::vector<uint8_t> input = SampleText();
  std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(input.size()));
  size_t packedSize = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    input.size(), input.data(), &packedSize, packed.data()));
  EXPECT_LT(packedSize, input.size() / 4);

  std::vector<uint8_t> output(input.size());
  size_t outputSize = output.size();
  ASSERT_EQ(BrotliDecoderDecompress(packedSize, packed.data(), &outputSize, output.data()),
            BROTLI_DECODER_RESULT_SUCCESS);
  output.resize(outputSize);
  EXPECT_EQ(output, input);

  outputSize = input.size();
  // Half the packed data cannot complete the stream, so a one-shot decode must not report success.
  EXPECT_NE(BrotliDecoderDecompress(packedSize / 2, packed.data(), &outputSize, output.data()),
            BROTLI_DECODER_RESULT_SUCCESS);
}

// An 8x8 RGB gradient, encoded and decoded again in memory.
TEST(ThirdPartyTest, JpegRoundTrip) {
  constexpr int kSide = 8;
  uint8_t pixels[kSide * kSide * 3];
  for (int i = 0; i < kSide * kSide; ++i) {
    // i ends at 63, so the values run up to 252 and down to 3 and never wrap.
    pixels[i * 3] = static_cast<uint8_t>(i * 4);
    pixels[i * 3 + 1] = static_cast<uint8_t>(255 - i * 4);
    pixels[i * 3 + 2] = 128;
  }

  jpeg_compress_struct c{};
  jpeg_error_mgr cerr{};
  // The error handler has to be in place before jpeg_create_compress, which may already report
  // errors.
  c.err = jpeg_std_error(&cerr);
  jpeg_create_compress(&c);
  // A null pointer and a zero size make jpeg_mem_dest allocate the output itself. The buffer then
  // belongs to the test, which frees it below.
  unsigned char* encoded = nullptr;
  unsigned long encodedSize = 0;
  jpeg_mem_dest(&c, &encoded, &encodedSize);
  c.image_width = kSide;
  c.image_height = kSide;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // jpeg_set_defaults relies on the input colour space, so that comes first. It also fills in the
  // component settings, so the sampling factors can only be changed afterwards.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;  // no chroma subsampling
  jpeg_start_compress(&c, TRUE);
  for (int y = 0; y < kSide; ++y) {
    JSAMPROW row = pixels + y * kSide * 3;
    ASSERT_EQ(jpeg_write_scanlines(&c, &row, 1), 1u);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  ASSERT_NE(encoded, nullptr);
  ASSERT_GT(encodedSize, 100u);
  // A JPEG stream opens with the SOI marker, FF D8.
  EXPECT_EQ(encoded[0], 0xFF);
  EXPECT_EQ(encoded[1], 0xD8);

  jpeg_decompress_struct d{};
  jpeg_error_mgr derr{};
  d.err = jpeg_std_error(&derr);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, encoded, encodedSize);
  ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
  // Reading the header picks a default output colour space, so the override belongs between
  // jpeg_read_header and jpeg_start_decompress.
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  ASSERT_EQ(d.output_width, static_cast<JDIMENSION>(kSide));
  ASSERT_EQ(d.output_height, static_cast<JDIMENSION>(kSide));
  ASSERT_EQ(d.output_components, 3);
  uint8_t decoded[kSide * kSide * 3];
  // The library advances output_scanline as rows are read, so it serves as both loop counter and
  // row index.
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = decoded + d.output_scanline * kSide * 3;
    ASSERT_EQ(jpeg_read_scanlines(&d, &row, 1), 1u);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  // The decoder reads straight from this buffer, so it can be freed only once decoding is over.
  free(encoded);

  int worst = 0;
  for (size_t i = 0; i < sizeof pixels; ++i) worst = std::max(worst, std::abs(decoded[i] - pixels[i]));
  EXPECT_LE(worst, 12);  // lossy at quality 95, but close
}

// A memory stream over a byte vector for OpenJPEG.
struct OpjBuffer {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
};

OPJ_SIZE_T OpjRead(void* dst, OPJ_SIZE_T n, void* user) {
  auto* b = static_cast<OpjBuffer*>(user);
  // OpenJPEG expects -1 at the end of the data, not 0. A request that is only partly covered is
  // shortened to what remains.
  if (b->pos >= b->bytes.size()) return static_cast<OPJ_SIZE_T>(-1);
  n = std::min<OPJ_SIZE_T>(n, b->bytes.size() - b->pos);
  std::memcpy(dst, b->bytes.data() + b->pos, n);
  b->pos += n;
  return n;
}

OPJ_SIZE_T OpjWrite(void* src, OPJ_SIZE_T n, void* user) {
  auto* b = static_cast<OpjBuffer*>(user);
  const auto* p = static_cast<const uint8_t*>(src);
  b->bytes.insert(b->bytes.begin() + b->pos, p, p + n);  // writes only ever append here
  b->pos += n;
  return n;
}

OPJ_OFF_T OpjSkip(OPJ_OFF_T n, void* user) {
  auto* b = static_cast<OpjBuffer*>(user);
  // The sign is tested first because n is then added to an unsigned position. A refused skip
  // leaves the position where it was.
  if (n < 0 || b->pos + n > b->bytes.size()) return -1;
  b->pos += n;
  return n;
}

OPJ_BOOL OpjSeek(OPJ_OFF_T to, void* user) {
  auto* b = static_cast<OpjBuffer*>(user);
  // A seek to exactly the end is allowed.
  if (to < 0 || static_cast<size_t>(to) > b->bytes.size()) return OPJ_FALSE;
  b->pos = static_cast<size_t>(to);
  return OPJ_TRUE;
}

// Wraps b without owning it: the null free function means that destroying the stream leaves the
// bytes to the test, so b must outlive the stream. The length is taken now, and is therefore 0 for
// an empty output buffer.
opj_stream_t* OpjStream(OpjBuffer& b, bool input) {
  opj_stream_t* s = opj_stream_create(4096, input ? OPJ_TRUE : OPJ_FALSE);
  opj_stream_set_user_data(s, &b, nullptr);
  opj_stream_set_user_data_length(s, b.bytes.size());
  opj_stream_set_read_function(s, OpjRead);
  opj_stream_set_write_function(s, OpjWrite);
  opj_stream_set_skip_function(s, OpjSkip);
  opj_stream_set_seek_function(s, OpjSeek);
  return s;
}

// An 8x8 grey image, encoded losslessly to a J2K codestream and decoded again.
TEST(ThirdPartyTest, OpenJpegLosslessRoundTrip) {
  constexpr OPJ_UINT32 kSide = 8;
  opj_image_cmptparm_t parm{};
  parm.dx = parm.dy = 1;
  parm.w = parm.h = kSide;
  parm.prec = 8;
  opj_image_t* image = opj_image_create(1, &parm, OPJ_CLRSPC_GRAY);
  ASSERT_NE(image, nullptr);
  // The extent of the image is set separately from the component size. With a step of 1 in both
  // directions the two are equal.
  image->x1 = image->y1 = kSide;
  std::vector<OPJ_INT32> samples(kSide * kSide);
  // 37 is odd, so the 64 samples are all different; i = 7 gives 259 % 256 = 3.
  for (OPJ_UINT32 i = 0; i < kSide * kSide; ++i) samples[i] = static_cast<OPJ_INT32>((i * 37) % 256);
  std::copy(samples.begin(), samples.end(), image->comps[0].data);  // the encoder may take this buffer over

  opj_cparameters_t params;
  opj_set_default_encoder_parameters(&params);
  // Two resolutions mean a single halving, from 8x8 to 4x4.
  params.numresolution = 2;
  params.tcp_numlayers = 1;
  params.tcp_rates[0] = 0;  // lossless
  params.cp_disto_alloc = 1;

  OpjBuffer stream;
  opj_codec_t* encoder = opj_create_compress(OPJ_CODEC_J2K);
  ASSERT_NE(encoder, nullptr);
  ASSERT_TRUE(opj_setup_encoder(encoder, &params, image));
  opj_stream_t* out = OpjStream(stream, false);
  EXPECT_TRUE(opj_start_compress(encoder, image, out));
  EXPECT_TRUE(opj_encode(encoder, out));
  EXPECT_TRUE(opj_end_compress(encoder, out));
  opj_stream_destroy(out);
  opj_destroy_codec(encoder);
  ASSERT_GT(stream.bytes.size(), 2u);
  EXPECT_EQ(stream.bytes[0], 0xFF);  // SOC marker
  EXPECT_EQ(stream.bytes[1], 0x4F);

  // Writing left the position at the end, where the first OpjRead would report that no data is
  // left.
  stream.pos = 0;
  opj_dparameters_t dparams;
  opj_set_default_decoder_parameters(&dparams);
  opj_codec_t* decoder = opj_create_decompress(OPJ_CODEC_J2K);
  ASSERT_TRUE(opj_setup_decoder(decoder, &dparams));
  opj_stream_t* in = OpjStream(stream, true);
  opj_image_t* decoded = nullptr;
  // Reading the header creates the image, and opj_decode then fills in its samples. The test owns
  // it and destroys it at the end.
  ASSERT_TRUE(opj_read_header(in, decoder, &decoded));
  ASSERT_TRUE(opj_decode(decoder, in, decoded));
  EXPECT_TRUE(opj_end_decompress(decoder, in));
  opj_stream_destroy(in);
  opj_destroy_codec(decoder);

  ASSERT_EQ(decoded->numcomps, 1u);
  ASSERT_EQ(decoded->comps[0].w, kSide);
  ASSERT_EQ(decoded->comps[0].h, kSide);
  ASSERT_NE(decoded->comps[0].data, nullptr);
  EXPECT_EQ(std::vector<OPJ_INT32>(decoded->comps[0].data, decoded->comps[0].data + kSide * kSide), samples);
  opj_image_destroy(decoded);
  opj_image_destroy(image);
}

}  // namespace
