#include "platform/speech/whisper/network.h"

#include <alloca.h>
#include <cblas.h>
#include <climits>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <string_view>

#include "platform/speech/whisper/log_mel.h"
#include "platform/speech/whisper/padding_cache.h"

namespace listener::whisper {
namespace {

// Every network multiplies on its caller's thread, and several run at once, one per recognizer. OpenBLAS's
// threaded build, the one the program links, is safe for that (the serial build is not: it gives threads
// that multiply at the same time one workspace, and wrong products). Left to itself, the threaded build
// starts a thread per core as it loads, before main, to split products the networks never ask it to
// split, and under a cap on the address space it complains on standard error when it cannot. Its
// environment is the one way to tell it otherwise before it starts. A program's preinit functions run
// before any library's initialisers, but the C library's, which runs after them, takes back the
// environment the process was started with; so the program starts itself again, once, with the setting
// in its environment. (Without /proc it runs on: the products are right, only OpenBLAS's idle threads
// are there.) No allocation here: the allocator of a sanitized build is not ready yet.
constexpr std::string_view kOneThread = "OPENBLAS_NUM_THREADS=1";

void keepOpenBlasToItsCallers(int, char** argv, char** envp) {
  size_t count = 0;
  while (envp[count] != nullptr) {
    if (envp[count] == kOneThread) return;
    ++count;
  }
  auto** environment = static_cast<char**>(alloca((count + 2) * sizeof(char*)));
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!std::string_view(envp[i]).starts_with("OPENBLAS_NUM_THREADS=")) environment[kept++] = envp[i];
  }
  environment[kept++] = const_cast<char*>(kOneThread.data());
  environment[kept] = nullptr;
  // By its own path, not /proc/self/exe, which would become the process's name.
  char self[PATH_MAX];
  if (const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1); length > 0) {
    self[length] = '\0';
    execve(self, argv, environment);
  }
  execve("/proc/self/exe", argv, environment);
}
[[gnu::used, gnu::section(".preinit_array")]] void (*const kKeepOpenBlasToItsCallers)(int, char**, char**) =
    keepOpenBlasToItsCallers;

constexpr float kNormEpsilon = 1e-5f;

void addBias(float* c, int ldc, int rows, const std::vector<float>& bias) {
  const size_t width = bias.size();
  for (int r = 0; r < rows; ++r) {
    float* row = c + static_cast<size_t>(r) * ldc;
    for (size_t i = 0; i < width; ++i) row[i] += bias[i];
  }
}

// Eight floats at a time for the element-wise work, which would otherwise cost as much as the products:
// plain vector code, compiled once for AVX2 and once for the baseline (where it runs as pairs of SSE
// operations), the AVX2 one chosen at run time when the processor has it. (Not with an ifunc: its
// resolver runs before a sanitizer's runtime is ready.) The vectors are only ever passed by reference,
// so no function's ABI depends on the instruction set.
using Floats = float __attribute__((vector_size(32)));
using Ints = int32_t __attribute__((vector_size(32)));
constexpr int kLanes = 8;
#define LISTEN_INLINE inline __attribute__((always_inline))

// The `count` (< kLanes) floats at `from` into a vector whose other lanes are `pad`, and back.
LISTEN_INLINE void loadPart(Floats& v, const float* from, int count, float pad) {
  v = Floats{} + pad;
  std::memcpy(&v, from, sizeof(float) * count);
}
LISTEN_INLINE void storePart(float* to, const Floats& v, int count) { std::memcpy(to, &v, sizeof(float) * count); }

// x = e^x within 2 ulp: 2^n · e^r with n = round(x / ln 2) and a degree-7 polynomial for e^r,
// |r| <= ln 2 / 2. Below e^-64 the result is 0: a softmax or an erf cannot tell it from 0 in float, and
// the subnormal numbers it would otherwise lead to in the products after it are very slow.
LISTEN_INLINE void exp8(Floats& x) {
  const Ints vanishing = x < -64.0f;
  x = x > 88.0f ? 88.0f : x;
  x = x < -64.0f ? -64.0f : x;
  constexpr float kMagic = 12582912.0f;  // 1.5·2^23: adding it rounds to an integer
  const Floats magic = Floats{} + kMagic;
  const Floats shifted = x * 1.44269504088896341f + magic;
  const Floats n = shifted - magic;
  const Floats r = x - n * 0.693359375f + n * 2.12194440e-4f;
  Floats p = r * 1.9875691500e-4f + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const Ints exponent = ((Ints)shifted - (Ints)magic + 127) << 23;
  x = (p * r * r + r + 1.0f) * (Floats)exponent;
  x = vanishing ? 0.0f : x;
}

// x = GELU(x) with the exact erf, erf by Abramowitz and Stegun 7.1.26 (error below 1.5e-7): for
// a = |x|/√2, 1 + erf(x/√2) is q = poly(t)·e^(-a²) below 0 and 2 - q above, which keeps small values exact.
LISTEN_INLINE void gelu8(Floats& x) {
  const Floats a = (x < 0.0f ? -x : x) * 0.70710678118654752f;
  const Floats t = 1.0f / (1.0f + 0.3275911f * a);
  Floats p = t * 1.061405429f - 1.453152027f;
  p = p * t + 1.421413741f;
  p = p * t - 0.284496736f;
  p = p * t + 0.254829592f;
  Floats e = -a * a;
  exp8(e);
  const Floats q = p * t * e;
  x = 0.5f * x * (x < 0.0f ? q : 2.0f - q);
}

LISTEN_INLINE void geluRowsKernel(float* c, int ldc, int rows, int width) {
  Floats v;
  for (int r = 0; r < rows; ++r) {
    float* row = c + static_cast<size_t>(r) * ldc;
    int i = 0;
    for (; i + kLanes <= width; i += kLanes) {
      std::memcpy(&v, row + i, sizeof v);
      gelu8(v);
      std::memcpy(row + i, &v, sizeof v);
    }
    if (i < width) {
      loadPart(v, row + i, width - i, 0.0f);
      gelu8(v);
      storePart(row + i, v, width - i);
    }
  }
}

// Softmax over the first `visible` of `count` scores; the rest become 0.
LISTEN_INLINE void softmaxKernel(float* row, int visible, int count) {
  const int whole = visible - visible % kLanes;
  const int part = visible - whole;
  Floats v;
  Floats tops = Floats{} + row[0];
  for (int i = 0; i < whole; i += kLanes) {
    std::memcpy(&v, row + i, sizeof v);
    tops = v > tops ? v : tops;
  }
  float top = row[0];
  for (int i = whole; i < visible; ++i) top = std::max(top, row[i]);
  for (int lane = 0; lane < kLanes; ++lane) top = std::max(top, tops[lane]);

  Floats sums{};
  for (int i = 0; i < whole; i += kLanes) {
    std::memcpy(&v, row + i, sizeof v);
    v -= top;
    exp8(v);
    sums += v;
    std::memcpy(row + i, &v, sizeof v);
  }
  if (part > 0) {
    loadPart(v, row + whole, part, -std::numeric_limits<float>::infinity());  // padding: e^-inf = 0
    v -= top;
    exp8(v);
    sums += v;
    storePart(row + whole, v, part);
  }
  float sum = 0;
  for (int lane = 0; lane < kLanes; ++lane) sum += sums[lane];

  const float scale = 1.0f / sum;
  for (int i = 0; i < whole; i += kLanes) {
    std::memcpy(&v, row + i, sizeof v);
    v *= scale;
    std::memcpy(row + i, &v, sizeof v);
  }
  for (int i = whole; i < visible; ++i) row[i] *= scale;
  std::fill(row + visible, row + count, 0.0f);
}

__attribute__((target("avx2"))) void geluRowsAvx2(float* c, int ldc, int rows, int width) {
  geluRowsKernel(c, ldc, rows, width);
}
void geluRowsBaseline(float* c, int ldc, int rows, int width) { geluRowsKernel(c, ldc, rows, width); }
__attribute__((target("avx2"))) void softmaxAvx2(float* row, int visible, int count) {
  softmaxKernel(row, visible, count);
}
void softmaxBaseline(float* row, int visible, int count) { softmaxKernel(row, visible, count); }

bool haveAvx2() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}

void geluRows(float* c, int ldc, int rows, int width) {
  haveAvx2() ? geluRowsAvx2(c, ldc, rows, width) : geluRowsBaseline(c, ldc, rows, width);
}
void softmax(float* row, int visible, int count) {
  haveAvx2() ? softmaxAvx2(row, visible, count) : softmaxBaseline(row, visible, count);
}

void layerNorm(const float* x, float* y, int rows, int width, const Norm& norm) {
  const float* gamma = norm.gamma.data();
  const float* beta = norm.beta.data();
  for (int r = 0; r < rows; ++r) {
    const float* in = x + static_cast<size_t>(r) * width;
    float* out = y + static_cast<size_t>(r) * width;
    float sum = 0;
    for (int i = 0; i < width; ++i) sum += in[i];
    const float mean = sum / static_cast<float>(width);
    float squares = 0;
    for (int i = 0; i < width; ++i) squares += (in[i] - mean) * (in[i] - mean);
    const float scale = 1.0f / std::sqrt(squares / static_cast<float>(width) + kNormEpsilon);
    for (int i = 0; i < width; ++i) out[i] = (in[i] - mean) * scale * gamma[i] + beta[i];
  }
}

size_t area(int rows, int columns) { return static_cast<size_t>(rows) * static_cast<size_t>(columns); }

}  // namespace

// Few rows (one token, or one per hypothesis) are the decoder's usual case, where the product is bound by
// reading B, and sgemm as called for C = A·Bᵀ would first copy all of B into its packed layout. One row
// goes through sgemv; a few rows through the swapped product Cᵀ = B·Aᵀ, which streams B once as sgemm's
// "A" operand whatever the number of rows, then a transpose of the small result. OpenBLAS takes the few
// rows 8 at a time: 5 to 7 rows cost it more than 8 do, so more than 4 are padded with zero rows to a
// multiple of 8 (a decoder step of a beam of 5 then takes 13 % less time).
void Network::product(int rows, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
                      bool transposed, float beta, float* c, int ldc) {
  productWith(swapped_.data(), fewRows_.data(), rows, n, k, alpha, a, lda, b, ldb, transposed, beta, c, ldc);
}

void Network::productWith(float* swapped, float* few, int rows, int n, int k, float alpha, const float* a, int lda,
                          const float* b, int ldb, bool transposed, float beta, float* c, int ldc) {
  if (rows == 1) {
    cblas_sgemv(CblasRowMajor, transposed ? CblasNoTrans : CblasTrans, transposed ? n : k, transposed ? k : n, alpha,
                b, ldb, a, 1, beta, c, 1);
  } else if (transposed && rows <= kFewRows) {
    const int padded = rows > 4 ? (rows + 7) / 8 * 8 : rows;
    if (padded != rows) {
      for (int r = 0; r < rows; ++r) std::copy_n(a + area(r, lda), k, few + area(r, k));
      std::fill(few + area(rows, k), few + area(padded, k), 0.0f);
      a = few;
      lda = k;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, padded, k, alpha, b, ldb, a, lda, 0.0f, swapped, padded);
    for (int r = 0; r < rows; ++r) {
      float* row = c + area(r, ldc);
      if (beta == 0.0f) {
        for (int j = 0; j < n; ++j) row[j] = swapped[area(j, padded) + r];
      } else {
        for (int j = 0; j < n; ++j) row[j] = beta * row[j] + swapped[area(j, padded) + r];
      }
    }
  } else {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, transposed ? CblasTrans : CblasNoTrans, rows, n, k, alpha, a, lda, b,
                ldb, beta, c, ldc);
  }
}

// The projection's second thread: it takes the rows of the vocabulary from `first` on.
struct Network::Sharer {
  std::mutex mutex;
  std::condition_variable changed;
  bool pending = false;  // a part to do
  bool quit = false;
  int rows = 0;
  int first = 0;
  float* logits = nullptr;
  std::vector<float> few;  // its own padded rows
  std::thread thread;
};

Network::~Network() {
  if (sharer_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(sharer_->mutex);
    sharer_->quit = true;
  }
  sharer_->changed.notify_all();
  sharer_->thread.join();
}

bool Network::shareProjection() {
  if (sharer_ != nullptr) return true;
  auto sharer = std::make_unique<Sharer>();
  sharer->few.resize(fewRows_.size());
  try {
    sharer->thread = std::thread(&Network::share, this, std::ref(*sharer));
  } catch (const std::system_error&) {
    return false;
  }
  sharer_ = std::move(sharer);
  return true;
}

void Network::share(Sharer& sharer) {
  const Weights& w = model_->weights();
  const int s = d_.state;
  const int n = d_.vocabulary;
  std::unique_lock<std::mutex> lock(sharer.mutex);
  for (;;) {
    sharer.changed.wait(lock, [&] { return sharer.pending || sharer.quit; });
    if (sharer.quit) return;
    lock.unlock();
    // Its own part of the swapped result and its own padded rows; the normed rows it only reads.
    productWith(swapped_.data() + area(sharer.first, kFewRows), sharer.few.data(), sharer.rows, n - sharer.first, s,
                1.0f, normed_.data(), s, w.embedding.data() + area(sharer.first, s), s, true, 0.0f,
                sharer.logits + sharer.first, n);
    lock.lock();
    sharer.pending = false;
    sharer.changed.notify_all();
  }
}

void Network::project(int rows, float* logits) {
  const Weights& w = model_->weights();
  const int s = d_.state;
  const int n = d_.vocabulary;
  if (sharer_ == nullptr) {
    product(rows, n, s, 1.0f, normed_.data(), s, w.embedding.data(), s, true, 0.0f, logits, n);
    return;
  }
  Sharer& sharer = *sharer_;
  const int half = n / 2;
  {
    std::lock_guard<std::mutex> lock(sharer.mutex);
    sharer.rows = rows;
    sharer.first = half;
    sharer.logits = logits;
    sharer.pending = true;
  }
  sharer.changed.notify_all();
  product(rows, half, s, 1.0f, normed_.data(), s, w.embedding.data(), s, true, 0.0f, logits, n);
  std::unique_lock<std::mutex> lock(sharer.mutex);
  sharer.changed.wait(lock, [&] { return !sharer.pending; });
}

void Network::linear(const float* a, int lda, const Linear& layer, int rows, float* c, int ldc, bool accumulate) {
  product(rows, layer.outputs, layer.inputs, 1.0f, a, lda, layer.weight.data(), layer.inputs, true,
          accumulate ? 1.0f : 0.0f, c, ldc);
  addBias(c, ldc, rows, layer.bias);
}

// A convolution of kernel 3 over frame-major rows, as one product per tap: output row t is the sum over taps
// k of input row (stride·t + k)·W_kᵀ, W_k being columns [k·channels, (k+1)·channels) of the weight.
void Network::convolve(const float* input, int channels, int stride, const Linear& layer, int rows, float* out) {
  for (int k = 0; k < 3; ++k) {
    product(rows, layer.outputs, channels, 1.0f, input + k * channels, stride * channels,
            layer.weight.data() + k * channels, layer.inputs, true, k == 0 ? 0.0f : 1.0f, out, layer.outputs);
  }
  addBias(out, layer.outputs, rows, layer.bias);
}

DecoderState::DecoderState(const WhisperModel& model)
    : layers_(model.dimensions().decoderLayers),
      capacity_(model.dimensions().textContext),
      width_(model.dimensions().state),
      keys_(area(layers_ * capacity_, width_)),
      values_(area(layers_ * capacity_, width_)) {}

void DecoderState::copyFrom(const DecoderState& other) {
  if (&other == this) return;
  assert(other.layers_ == layers_ && other.capacity_ == capacity_ && other.width_ == width_);
  length_ = other.length_;
  const size_t held = area(length_, width_);
  for (int layer = 0; layer < layers_; ++layer) {
    const size_t offset = area(layer * capacity_, width_);
    std::copy_n(other.keys_.data() + offset, held, keys_.data() + offset);
    std::copy_n(other.values_.data() + offset, held, values_.data() + offset);
  }
}

Network::Network(std::shared_ptr<const WhisperModel> model)
    : model_(std::move(model)),
      d_(model_->dimensions()),
      ffn_(model_->weights().encoder.front().ffnIn.outputs),
      rows_(std::max(d_.audioContext, d_.textContext)),
      blockRows_(std::min(rows_, 128)),
      x_(area(rows_, d_.state)),
      normed_(std::max(area(rows_, d_.state), area(2 * d_.audioContext + 2, d_.mels))),
      attention_(area(rows_, d_.state)),
      wide_(std::max(area(rows_, std::max(3 * d_.state, ffn_)), area(2 * d_.audioContext + 2, d_.state))),
      scores_(area(blockRows_, rows_)),
      encoded_(area(d_.audioContext, d_.state)),
      cross_(area(d_.decoderLayers * d_.audioContext, 2 * d_.state)),
      swapped_(area(kFewRows, std::max({d_.vocabulary, rows_, 3 * d_.state, ffn_}))),
      fewRows_(area(kFewRows, std::max({d_.state, ffn_, d_.mels}))) {
  groups_.reserve(static_cast<size_t>(rows_));
}

std::span<const float> Network::encoderOutput() const { return {encoded_.data(), area(positions_, d_.state)}; }

void Network::encode(const float* mel, int positions) { encodePositions(mel, positions, nullptr); }

void Network::encodeWithPadding(const float* mel, int positions) {
  const PaddingEncoding& cached = padding();
  encodePositions(mel, positions, positions < d_.audioContext ? &cached : nullptr);
}

const PaddingEncoding& Network::padding() {
  const WhisperModel& model = *model_;
  std::call_once(model.paddingMade_, [&] {
    PaddingEncoding& made = model.padding_;
    made.encoderKeyValues.resize(area(d_.encoderLayers * d_.audioContext, 2 * d_.state));
    made.crossKeyValues.resize(cross_.size());
    // One full encode, made once per model file and machine: later runs read it.
    const auto kept = paddingCachePath(model.file());
    if (kept && readPaddingEncoding(*kept, made)) return;
    const std::vector<float> silence(area(d_.mels, kWindowFrames), 0.0f);
    recording_ = made.encoderKeyValues.data();
    encodePositions(silence.data(), d_.audioContext, nullptr);
    recording_ = nullptr;
    made.crossKeyValues.assign(cross_.begin(), cross_.end());
    if (kept) writePaddingEncoding(*kept, made);
  });
  return model.padding_;
}

void Network::encodePositions(const float* mel, int positions, const PaddingEncoding* padding) {
  assert(positions >= 1 && positions <= d_.audioContext);
  const Weights& w = model_->weights();
  const int s = d_.state;
  const int frames = 2 * positions;
  // The frames, transposed to one row each, between two rows of zeros: the convolutions' padding. Frame f
  // is row f + 1, so rows f..f+2 are the first convolution's input at frame f.
  float* input = normed_.data();
  std::fill_n(input, d_.mels, 0.0f);
  std::fill_n(input + area(frames + 1, d_.mels), d_.mels, 0.0f);
  for (int c = 0; c < d_.mels; ++c) {
    const float* band = mel + area(c, kWindowFrames);
    for (int f = 0; f < frames; ++f) input[area(f + 1, d_.mels) + c] = band[f];
  }
  // The first convolution's output, laid out the same way for the second (stride 2: output t reads
  // padded rows 2t..2t+2).
  float* hidden = wide_.data();
  std::fill_n(hidden, s, 0.0f);
  std::fill_n(hidden + area(frames + 1, s), s, 0.0f);
  convolve(input, d_.mels, 1, w.conv1, frames, hidden + s);
  geluRows(hidden + s, s, frames, s);
  convolve(hidden, s, 2, w.conv2, positions, x_.data());
  geluRows(x_.data(), s, positions, s);
  const size_t count = area(positions, s);
  for (size_t i = 0; i < count; ++i) x_[i] += w.encoderPositions[i];

  for (int l = 0; l < d_.encoderLayers; ++l) encoderLayer(l, positions, padding);
  layerNorm(x_.data(), encoded_.data(), positions, s, w.encoderNorm);
  positions_ = positions;
  padded_ = padding;

  for (int l = 0; l < d_.decoderLayers; ++l) {
    linear(encoded_.data(), s, w.decoder[l].crossKeyValue, positions, cross_.data() + area(l * d_.audioContext, 2 * s),
           2 * s);
  }
}

void Network::encoderLayer(int index, int rows, const PaddingEncoding* padding) {
  const EncoderLayer& layer = model_->weights().encoder[static_cast<size_t>(index)];
  const int s = d_.state;
  const int a = d_.audioContext;
  layerNorm(x_.data(), normed_.data(), rows, s, layer.attentionNorm);
  linear(normed_.data(), s, layer.queryKeyValue, rows, wide_.data(), 3 * s);
  if (recording_ != nullptr) {
    float* kept = recording_ + area(index * a, 2 * s);
    for (int r = 0; r < rows; ++r) std::copy_n(wide_.data() + area(r, 3 * s) + s, 2 * s, kept + area(r, 2 * s));
  }
  KeyValues later;
  if (padding != nullptr) {
    const float* kept = padding->encoderKeyValues.data() + area(index * a + rows, 2 * s);
    later = {kept, kept + s, 2 * s, a - rows};
  }
  attend(wide_.data(), 3 * s, rows, {wide_.data() + s, wide_.data() + 2 * s, 3 * s, rows}, later, attention_.data(),
         false, 0);
  linear(attention_.data(), s, layer.attentionOut, rows, x_.data(), s, true);

  layerNorm(x_.data(), normed_.data(), rows, s, layer.ffnNorm);
  linear(normed_.data(), s, layer.ffnIn, rows, wide_.data(), ffn_);
  geluRows(wide_.data(), ffn_, rows, ffn_);
  linear(wide_.data(), ffn_, layer.ffnOut, rows, x_.data(), s, true);
}

void Network::attend(const float* q, int ldq, int queries, const KeyValues& first, const KeyValues& second, float* out,
                     bool causal, int causalStart) {
  const int s = d_.state;
  const int headWidth = s / d_.heads;
  const int keys = first.count + second.count;
  if (keys == 0) {
    for (int r = 0; r < queries; ++r) std::fill_n(out + area(r, s), s, 0.0f);
    return;
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));
  float* scores = scores_.data();
  for (int h = 0; h < d_.heads; ++h) {
    const int column = h * headWidth;
    for (int start = 0; start < queries; start += blockRows_) {
      const int block = std::min(blockRows_, queries - start);
      const float* query = q + area(start, ldq) + column;
      float* result = out + area(start, s) + column;
      if (first.count > 0) {
        product(block, first.count, headWidth, scale, query, ldq, first.keys + column, first.stride, true, 0.0f, scores,
                keys);
      }
      if (second.count > 0) {
        product(block, second.count, headWidth, scale, query, ldq, second.keys + column, second.stride, true, 0.0f,
                scores + first.count, keys);
      }
      for (int r = 0; r < block; ++r) {
        const int visible = causal ? std::min(keys, causalStart + start + r + 1) : keys;
        softmax(scores + area(r, keys), visible, keys);
      }
      if (first.count > 0) {
        product(block, headWidth, first.count, 1.0f, scores, keys, first.values + column, first.stride, false, 0.0f,
                result, s);
      }
      if (second.count > 0) {
        product(block, headWidth, second.count, 1.0f, scores + first.count, keys, second.values + column,
                second.stride, false, first.count > 0 ? 1.0f : 0.0f, result, s);
      }
    }
  }
}

void Network::embed(int row, int token, int position) {
  assert(token >= 0 && token < d_.vocabulary && position < d_.textContext);
  const Weights& w = model_->weights();
  const size_t s = static_cast<size_t>(d_.state);
  const float* embedding = w.embedding.data() + static_cast<size_t>(token) * s;
  const float* place = w.decoderPositions.data() + static_cast<size_t>(position) * s;
  float* out = x_.data() + static_cast<size_t>(row) * s;
  for (size_t i = 0; i < s; ++i) out[i] = embedding[i] + place[i];
}

void Network::decoderLayers(int rows, std::span<const Group> groups) {
  const Weights& w = model_->weights();
  const int s = d_.state;
  for (int l = 0; l < d_.decoderLayers; ++l) {
    const DecoderLayer& layer = w.decoder[l];
    layerNorm(x_.data(), normed_.data(), rows, s, layer.selfNorm);
    linear(normed_.data(), s, layer.queryKeyValue, rows, wide_.data(), 3 * s);
    for (const Group& group : groups) {
      DecoderState& state = *group.state;
      const int held = state.length_;
      float* keys = state.keys(l);
      float* values = state.values(l);
      for (int i = 0; i < group.count; ++i) {
        const float* row = wide_.data() + area(group.first + i, 3 * s);
        std::copy_n(row + s, s, keys + area(held + i, s));
        std::copy_n(row + 2 * s, s, values + area(held + i, s));
      }
      attend(wide_.data() + area(group.first, 3 * s), 3 * s, group.count, {keys, values, s, held + group.count}, {},
             attention_.data() + area(group.first, s), true, held);
    }
    linear(attention_.data(), s, layer.selfOut, rows, x_.data(), s, true);

    layerNorm(x_.data(), normed_.data(), rows, s, layer.crossNorm);
    linear(normed_.data(), s, layer.crossQuery, rows, wide_.data(), s);
    const float* cross = cross_.data() + area(l * d_.audioContext, 2 * s);
    KeyValues later;
    if (padded_ != nullptr) {
      const float* kept = padded_->crossKeyValues.data() + area(l * d_.audioContext + positions_, 2 * s);
      later = {kept, kept + s, 2 * s, d_.audioContext - positions_};
    }
    attend(wide_.data(), s, rows, {cross, cross + s, 2 * s, positions_}, later, attention_.data(), false, 0);
    linear(attention_.data(), s, layer.crossOut, rows, x_.data(), s, true);

    layerNorm(x_.data(), normed_.data(), rows, s, layer.ffnNorm);
    linear(normed_.data(), s, layer.ffnIn, rows, wide_.data(), ffn_);
    geluRows(wide_.data(), ffn_, rows, ffn_);
    linear(wide_.data(), ffn_, layer.ffnOut, rows, x_.data(), s, true);
  }
  for (const Group& group : groups) group.state->length_ += group.count;
}

void Network::decode(DecoderState& state, std::span<const int> tokens, std::span<const int> wanted, float* logits) {
  const int count = static_cast<int>(tokens.size());
  if (count == 0) return;
  assert(state.length_ + count <= d_.textContext);
  for (int i = 0; i < count; ++i) embed(i, tokens[i], state.length_ + i);
  const Group group{&state, 0, count};
  decoderLayers(count, {&group, 1});

  // Only the wanted rows reach the output: the final norm packs them, one product gives their logits.
  const Weights& w = model_->weights();
  const int s = d_.state;
  int rows = 0;
  for (const int index : wanted) {
    layerNorm(x_.data() + area(index, s), normed_.data() + area(rows, s), 1, s, w.decoderNorm);
    ++rows;
  }
  if (rows == 0) return;
  project(rows, logits);
}

void Network::step(std::span<DecoderState* const> states, std::span<const int> tokens, float* logits) {
  const int count = static_cast<int>(states.size());
  if (count == 0) return;
  assert(count <= rows_ && tokens.size() == states.size());
  groups_.clear();
  for (int i = 0; i < count; ++i) {
    assert(states[i]->length_ < d_.textContext);
    embed(i, tokens[i], states[i]->length_);
    groups_.push_back(Group{states[i], i, 1});
  }
  decoderLayers(count, groups_);

  const Weights& w = model_->weights();
  const int s = d_.state;
  layerNorm(x_.data(), normed_.data(), count, s, w.decoderNorm);
  project(count, logits);
}

}  // namespace listener::whisper
