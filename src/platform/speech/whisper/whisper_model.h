// A Whisper model loaded from a CTranslate2 model folder: its dimensions and its weights, widened to float32
// once and laid out the way Network multiplies them. A WhisperModel is immutable once loaded (but for its
// padding encoding, made once, under a once flag, by the first Network that needs it) and is shared,
// read-only, by every thread's Network.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace listener::whisper {

struct Dimensions {
  int mels = 0;           // input bands
  int audioContext = 0;   // encoder positions (1500: 30 s)
  int textContext = 0;    // decoder positions (448)
  int state = 0;          // model width
  int heads = 0;          // attention heads; state / heads per head
  int encoderLayers = 0;
  int decoderLayers = 0;
  int vocabulary = 0;
};

// y = x·Wᵀ + b, with `weight` [outputs, inputs] row-major.
struct Linear {
  std::vector<float> weight;
  std::vector<float> bias;
  int outputs = 0;
  int inputs = 0;
};

struct Norm {
  std::vector<float> gamma;
  std::vector<float> beta;
};

struct EncoderLayer {
  Norm attentionNorm;
  Linear queryKeyValue;  // [Wq; Wk; Wv]
  Linear attentionOut;
  Norm ffnNorm;
  Linear ffnIn;
  Linear ffnOut;
};

struct DecoderLayer {
  Norm selfNorm;
  Linear queryKeyValue;  // [Wq; Wk; Wv]
  Linear selfOut;
  Norm crossNorm;
  Linear crossQuery;
  Linear crossKeyValue;  // [Wk; Wv], applied to the encoder output
  Linear crossOut;
  Norm ffnNorm;
  Linear ffnIn;
  Linear ffnOut;
};

struct Weights {
  // The two convolutions as linear layers over three neighbouring input frames: inputs are ordered
  // (kernel tap, channel), so that three consecutive rows of a frame-major input form one input row.
  Linear conv1;
  Linear conv2;
  std::vector<float> encoderPositions;  // [audioContext, state]
  std::vector<EncoderLayer> encoder;
  Norm encoderNorm;
  std::vector<float> embedding;         // [vocabulary, state]; also the output projection
  std::vector<float> decoderPositions;  // [textContext, state]
  std::vector<DecoderLayer> decoder;
  Norm decoderNorm;
};

// What the encoder makes of a window of padding alone (a normalised log-mel of zeros) at every position: each
// encoder layer's self-attention keys and values, and each decoder layer's cross-attention keys and values.
// A short window's encode takes them for the positions after its audio.
struct PaddingEncoding {
  std::vector<float> encoderKeyValues;  // [encoder layer][position][2 state]: keys, then values
  std::vector<float> crossKeyValues;    // [decoder layer][position][2 state]
};

class WhisperModel {
 public:
  // Reads `folder`/model.bin. Fails, with a readable description, when the file cannot be read, is not a
  // Whisper model this program can run, lacks a variable or holds one of an unexpected shape or type.
  static Result<std::shared_ptr<const WhisperModel>> load(const std::string& folder);

  const Dimensions& dimensions() const { return dimensions_; }
  const Weights& weights() const { return weights_; }
  // The model.bin it was read from.
  const std::string& file() const { return file_; }

 private:
  friend class Network;

  std::string file_;
  Dimensions dimensions_;
  Weights weights_;
  mutable std::once_flag paddingMade_;
  mutable PaddingEncoding padding_;
};

}  // namespace listener::whisper
