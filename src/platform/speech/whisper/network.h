// The forward pass of a Whisper model: the encoder over one window of log-mel frames, and the decoder,
// token by token, over the text of one or several hypotheses. All matrix products go through OpenBLAS.
//
// A Network is one thread's: it owns its scratch buffers (allocated once, in the constructor) and the
// cross-attention keys and values of the window last encoded. The WhisperModel it reads is shared,
// read-only, by any number of Networks on other threads (the model's padding encoding is made once, by
// the first of them to need it, while the others wait). A DecoderState belongs to one thread at a time.
// OpenBLAS multiplies on the calling thread alone (see network.cpp): the threads are the callers', and
// the one a Network may be given for its output projection (shareProjection).
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "platform/speech/whisper/whisper_model.h"

namespace listener::whisper {

// Self-attention keys and values of one hypothesis (a token sequence), grown one token at a time.
class DecoderState {
 public:
  // Room for textContext tokens, allocated once: 2 x layers x textContext x state floats (5.5 MB for tiny).
  explicit DecoderState(const WhisperModel& model);

  int length() const { return length_; }  // tokens held
  void clear() { length_ = 0; }
  // Becomes a copy of `other`, a state of the same model; copies only the tokens it holds.
  void copyFrom(const DecoderState& other);

 private:
  friend class Network;
  float* keys(int layer) { return keys_.data() + static_cast<size_t>(layer) * capacity_ * width_; }
  float* values(int layer) { return values_.data() + static_cast<size_t>(layer) * capacity_ * width_; }

  int layers_;
  int capacity_;
  int width_;
  int length_ = 0;
  std::vector<float> keys_;  // [layer][position][state]
  std::vector<float> values_;
};

class Network {
 public:
  // Allocates every buffer the passes need. For tiny (state 384, 1500 positions, 4 layers) that is about
  // 41 MB: 18 MB of cross-attention keys and values, 19 MB of activations (the widest, 9 MB, holds the
  // feed-forward layer's 1500 x 1536), 3.3 MB for the logits of up to 16 hypotheses as one product
  // gives them, and 0.8 MB for the scores of one head and 128 queries at a time.
  explicit Network(std::shared_ptr<const WhisperModel> model);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // From now on the output projection, the largest product of a decoder step, is split with a thread of
  // this Network's own, for a caller with a core to spare while it decodes; the logits are the same.
  // False, and nothing changes, when the thread can't be started.
  bool shareProjection();

  const WhisperModel& model() const { return *model_; }

  // Encodes one window: `mel` is mels x kWindowFrames floats, row-major (frame index fastest), the
  // normalised log-mel; only its first 2*positions frames are read, the ones after taken as 0, and the
  // encoder runs on `positions` (1..audioContext) positions. Computes every decoder layer's
  // cross-attention keys and values for the decodes that follow.
  void encode(const float* mel, int positions);

  // Encodes a window whose frames from 2*positions on are padding (0), as encode(mel, audioContext) would
  // but for the cost: only the first `positions` positions are computed, and every later one's keys and
  // values, in each encoder layer and for the decoder, are taken from the model's padding encoding. They
  // differ from a full encode's only by what those positions would take from the audio, which the model
  // hardly uses, and the decoder still attends to all audioContext positions, as the model was trained to
  // (on fewer, it often cannot end a text). The first call for a model also makes its padding encoding: one
  // full encode, once, and 37 MB for tiny, kept with the model; other threads wait for it.
  void encodeWithPadding(const float* mel, int positions);

  // Feeds `tokens` after what `state` holds (appending their keys and values) and writes the logits
  // (vocabulary floats each) of the tokens at the indexes `wanted` (into `tokens`, ascending) to `logits`.
  // Tokens are below `vocabulary`; state.length() + tokens.size() must not pass textContext.
  void decode(DecoderState& state, std::span<const int> tokens, std::span<const int> wanted, float* logits);

  // One step for several hypotheses at once: token i after states[i], logits row i for each. The weights
  // are read once for all of them. At most max(audioContext, textContext) hypotheses, each with room
  // for one more token.
  void step(std::span<DecoderState* const> states, std::span<const int> tokens, float* logits);

  // The encoder output of the positions the last encode computed (positions x state).
  std::span<const float> encoderOutput() const;

 private:
  // Consecutive rows of the decoder's input that extend one state.
  struct Group {
    DecoderState* state;
    int first;
    int count;
  };

  // C[rows, n] = alpha·A[rows, k]·op(B) + beta·C, op(B) being Bᵀ for a `transposed` B of [n, k] and B
  // itself for one of [k, n]; A and C row-major with leading dimensions lda and ldc.
  void product(int rows, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, bool transposed,
               float beta, float* c, int ldc);
  // The same, with the scratch buffers given: `swapped` of n x kFewRows floats, `few` as fewRows_.
  void productWith(float* swapped, float* few, int rows, int n, int k, float alpha, const float* a, int lda,
                   const float* b, int ldb, bool transposed, float beta, float* c, int ldc);
  // The logits of `rows` rows of normed_, into `logits`.
  void project(int rows, float* logits);
  struct Sharer;
  void share(Sharer& sharer);
  // y = x·Wᵀ + b, or y += x·Wᵀ + b when `accumulate` (a residual connection).
  void linear(const float* a, int lda, const Linear& layer, int rows, float* c, int ldc, bool accumulate = false);
  void convolve(const float* input, int channels, int stride, const Linear& layer, int rows, float* out);
  void encoderLayer(int index, int rows, const PaddingEncoding* padding);
  // Runs the decoder stack over the rows of x_ (already embedded), appending to each group's state.
  void decoderLayers(int rows, std::span<const Group> groups);
  void embed(int row, int token, int position);
  // Rows of keys and values: `count` rows, `stride` floats apart.
  struct KeyValues {
    const float* keys = nullptr;
    const float* values = nullptr;
    int stride = 0;
    int count = 0;
  };
  // Softmax(q·kᵀ / sqrt(d_head))·v for every head, into `out`, the keys and values being those of `first`
  // followed by those of `second`; with `causal` (and no `second`), query i sees keys up to
  // `causalStart` + i only.
  void attend(const float* q, int ldq, int queries, const KeyValues& first, const KeyValues& second, float* out,
              bool causal, int causalStart);
  // Runs the encoder on the window's first `positions` positions; `padding` (or nullptr) gives the
  // later positions' keys and values.
  void encodePositions(const float* mel, int positions, const PaddingEncoding* padding);
  const PaddingEncoding& padding();

  std::shared_ptr<const WhisperModel> model_;
  Dimensions d_;
  int ffn_;
  int rows_;        // the most rows any buffer below holds: max(audioContext, textContext)
  int blockRows_;   // queries per block of scores
  int positions_ = 0;  // of the window last encoded, computed
  const PaddingEncoding* padded_ = nullptr;  // the later positions', after encodeWithPadding
  float* recording_ = nullptr;  // while the padding encoding is made: its encoder keys and values
  std::vector<float> x_;          // [rows, state]: the residual stream
  std::vector<float> normed_;     // [rows, state]; the transposed input frames during the convolutions
  std::vector<float> attention_;  // [rows, state]
  std::vector<float> wide_;       // [rows, max(3 state, ffn)]; the first convolution's output
  std::vector<float> scores_;     // [blockRows, max(audioContext, textContext)]: one head, one block
  std::vector<float> encoded_;    // [audioContext, state]
  std::vector<float> cross_;      // [decoderLayers][audioContext][2 state]: keys then values
  std::vector<float> swapped_;    // [widest product, kFewRows]: a product of a few rows, transposed
  std::vector<float> fewRows_;    // [kFewRows, max(state, ffn, mels)]: those rows, padded with zero rows
  std::vector<Group> groups_;     // capacity rows
  std::unique_ptr<Sharer> sharer_;  // the projection's second thread, if any

  static constexpr int kFewRows = 16;
};

}  // namespace listener::whisper
