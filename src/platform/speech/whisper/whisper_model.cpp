#include "platform/speech/whisper/whisper_model.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <utility>

#include "platform/speech/whisper/log_mel.h"
#include "platform/speech/whisper/model_file.h"

namespace listener::whisper {
namespace {

// Every float16 value widened, indexed by its bits.
std::vector<float> halfTable() {
  std::vector<float> table(65536);
  for (uint32_t bits = 0; bits < 65536; ++bits) {
    const uint32_t sign = bits >> 15;
    const uint32_t exponent = (bits >> 10) & 0x1f;
    const uint32_t mantissa = bits & 0x3ff;
    float value = 0;
    if (exponent == 0) {
      value = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 31) {
      value = mantissa == 0 ? INFINITY : NAN;
    } else {
      const uint32_t wide = (exponent + 112) << 23 | mantissa << 13;
      std::memcpy(&value, &wide, sizeof value);
    }
    table[bits] = sign ? -value : value;
  }
  return table;
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// Takes variables out of the file as float32, checking each one's shape; the first failure is kept and
// every later call returns empty values, so that the load reads as a plain list.
class Loader {
 public:
  // `release` frees a variable's bytes once they are converted.
  Loader(const ModelFile& file, std::function<void(const std::string&)> release)
      : file_(file), release_(std::move(release)), half_(halfTable()) {}

  bool failed() const { return !failure_.empty(); }
  const std::string& failure() const { return failure_; }
  void fail(std::string description) {
    if (failure_.empty()) failure_ = std::move(description);
  }

  // The shape of a variable, or none (and a failure) when it is missing.
  std::optional<std::vector<int64_t>> shape(const std::string& name) {
    const Variable* variable = file_.find(name);
    if (!variable) {
      fail("the model lacks the variable " + name);
      return std::nullopt;
    }
    return variable->shape;
  }

  std::vector<float> floats(const std::string& name, const std::vector<int64_t>& expected) {
    std::vector<float> values;
    const Variable* variable = file_.find(name);
    if (failed()) return values;
    if (!variable) {
      fail("the model lacks the variable " + name);
      return values;
    }
    if (variable->shape != expected) {
      fail("the model's variable " + name + " has the shape " + shapeText(variable->shape) + " where " +
           shapeText(expected) + " was expected");
      return values;
    }
    const auto* raw = reinterpret_cast<const unsigned char*>(variable->bytes.data());
    switch (static_cast<ElementType>(variable->type)) {
      case ElementType::kFloat32:
        values.resize(variable->bytes.size() / 4);
        std::memcpy(values.data(), raw, variable->bytes.size());
        break;
      case ElementType::kFloat16:
        values.resize(variable->bytes.size() / 2);
        for (size_t i = 0; i < values.size(); ++i) values[i] = half_[raw[2 * i] | raw[2 * i + 1] << 8];
        break;
      case ElementType::kBFloat16:
        values.resize(variable->bytes.size() / 2);
        for (size_t i = 0; i < values.size(); ++i) {
          const uint32_t wide = uint32_t{raw[2 * i]} << 16 | uint32_t{raw[2 * i + 1]} << 24;
          std::memcpy(&values[i], &wide, sizeof wide);
        }
        break;
      default:
        fail("the model's variable " + name + " is quantized (element type " + std::to_string(variable->type) +
             "), which this program cannot run");
    }
    release_(name);
    return values;
  }

  Linear linear(const std::string& prefix, int outputs, int inputs) {
    Linear layer;
    layer.weight = floats(prefix + "/weight", {outputs, inputs});
    layer.bias = floats(prefix + "/bias", {outputs});
    layer.outputs = outputs;
    layer.inputs = inputs;
    return layer;
  }

  Norm norm(const std::string& prefix, int width) {
    return Norm{floats(prefix + "/gamma", {width}), floats(prefix + "/beta", {width})};
  }

  // A convolution of kernel 3, [outputs, inputs, 3] in the file, as a Linear over (tap, channel).
  Linear convolution(const std::string& prefix, int outputs, int inputs) {
    Linear layer;
    const std::vector<float> file = floats(prefix + "/weight", {outputs, inputs, 3});
    layer.bias = floats(prefix + "/bias", {outputs});
    layer.outputs = outputs;
    layer.inputs = 3 * inputs;
    if (failed()) return layer;
    layer.weight.resize(file.size());
    for (size_t o = 0; o < size_t(outputs); ++o) {
      for (size_t c = 0; c < size_t(inputs); ++c) {
        for (size_t k = 0; k < 3; ++k) layer.weight[(o * 3 + k) * inputs + c] = file[(o * inputs + c) * 3 + k];
      }
    }
    return layer;
  }

  // A scalar the network depends on; a missing one fails unless `absent` gives its meaning.
  std::optional<int64_t> scalar(const std::string& name, std::optional<int64_t> absent = std::nullopt) {
    if (file_.find(name) == nullptr) {
      if (!absent) fail("the model lacks the variable " + name);
      return absent;
    }
    const auto value = file_.scalar(name);
    if (!value) fail("the model's variable " + name + " is not an integer");
    return value;
  }

  void expect(const std::string& name, int64_t wanted, std::optional<int64_t> absent) {
    const auto value = scalar(name, absent);
    if (value && *value != wanted) {
      fail("the model's " + name + " is " + std::to_string(*value) + ", which this program cannot run");
    }
  }

 private:
  const ModelFile& file_;
  const std::function<void(const std::string&)> release_;
  const std::vector<float> half_;
  std::string failure_;
};

int countLayers(const ModelFile& file, const std::string& stack) {
  int layers = 0;
  while (file.find(stack + "/layer_" + std::to_string(layers) + "/self_attention/linear_0/weight")) ++layers;
  return layers;
}

int dimension(const std::vector<int64_t>& shape, size_t index) {
  return index < shape.size() && shape[index] < (int64_t{1} << 30) ? static_cast<int>(shape[index]) : 0;
}

}  // namespace

Result<std::shared_ptr<const WhisperModel>> WhisperModel::load(const std::string& folder) {
  const std::string path = folder + "/model.bin";
  auto file = ModelFile::read(path);
  if (!file.ok()) return file.error();
  ModelFile& model = file.value();
  auto failure = [&path](const std::string& why) {
    return Error{"cannot load the Whisper model " + path + ": " + why};
  };
  // Revision 3 renumbered the activations: exact GELU was 1 before it and is 3 since.
  constexpr uint32_t kNewestRevision = 3;
  if (model.specName() != "WhisperSpec") return failure("it holds a " + model.specName() + ", not a Whisper model");
  if (model.specRevision() < 1 || model.specRevision() > kNewestRevision) {
    return failure("its revision " + std::to_string(model.specRevision()) + " is not one this program knows");
  }

  Loader in(model, [&model](const std::string& name) { model.release(name); });
  // Whisper always runs pre-norm blocks with exact GELU and unscaled embeddings; anything else is another model.
  in.expect("decoder/activation", model.specRevision() >= 3 ? 3 : 1, std::nullopt);
  in.expect("decoder/pre_norm", 1, 1);
  in.expect("decoder/scale_embeddings", 0, 0);
  in.expect("decoder/alibi", 0, 0);
  in.expect("decoder/start_from_zero_embedding", 0, 0);
  if (model.find("decoder/projection/weight") != model.find("decoder/embeddings/weight")) {
    in.fail("its output projection is not the token embedding");
  }
  if (model.find("decoder/projection/bias")) in.fail("its output projection has a bias");

  auto result = std::make_shared<WhisperModel>();
  result->file_ = path;
  Dimensions& d = result->dimensions_;
  const auto conv1 = in.shape("encoder/conv1/weight");
  const auto encoderPositions = in.shape("encoder/position_encodings/encodings");
  const auto decoderPositions = in.shape("decoder/position_encodings/encodings");
  const auto embedding = in.shape("decoder/embeddings/weight");
  const auto encoderHeads = in.scalar("encoder/num_heads");
  const auto decoderHeads = in.scalar("decoder/num_heads");
  if (in.failed()) return failure(in.failure());
  d.state = dimension(*conv1, 0);
  d.mels = dimension(*conv1, 1);
  d.audioContext = dimension(*encoderPositions, 0);
  d.textContext = dimension(*decoderPositions, 0);
  d.vocabulary = dimension(*embedding, 0);
  d.heads = encoderHeads.value_or(0) > 0 && encoderHeads.value_or(0) <= d.state ? static_cast<int>(*encoderHeads) : 0;
  d.encoderLayers = countLayers(model, "encoder");
  d.decoderLayers = countLayers(model, "decoder");
  if (d.state <= 0 || d.mels <= 0 || d.vocabulary <= 0 || d.textContext <= 0) return failure("its sizes are empty");
  if (d.heads <= 0 || d.state % d.heads != 0 || decoderHeads != encoderHeads) {
    return failure("its head counts do not divide its width " + std::to_string(d.state) + " evenly");
  }
  if (d.audioContext <= 0 || 2 * d.audioContext > kWindowFrames) {
    return failure("its encoder takes " + std::to_string(d.audioContext) + " positions, more than a 30 s window gives");
  }
  if (d.encoderLayers == 0 || d.decoderLayers == 0) return failure("it has no layers");

  Weights& w = result->weights_;
  const int s = d.state;
  const int ffn = dimension(in.shape("encoder/layer_0/ffn/linear_0/weight").value_or(std::vector<int64_t>{}), 0);
  if (!in.failed() && ffn <= 0) in.fail("its feed-forward layers are empty");
  w.conv1 = in.convolution("encoder/conv1", s, d.mels);
  w.conv2 = in.convolution("encoder/conv2", s, s);
  w.encoderPositions = in.floats("encoder/position_encodings/encodings", {d.audioContext, s});
  for (int i = 0; i < d.encoderLayers; ++i) {
    const std::string prefix = "encoder/layer_" + std::to_string(i);
    EncoderLayer layer;
    layer.attentionNorm = in.norm(prefix + "/self_attention/layer_norm", s);
    layer.queryKeyValue = in.linear(prefix + "/self_attention/linear_0", 3 * s, s);
    layer.attentionOut = in.linear(prefix + "/self_attention/linear_1", s, s);
    layer.ffnNorm = in.norm(prefix + "/ffn/layer_norm", s);
    layer.ffnIn = in.linear(prefix + "/ffn/linear_0", ffn, s);
    layer.ffnOut = in.linear(prefix + "/ffn/linear_1", s, ffn);
    w.encoder.push_back(std::move(layer));
  }
  w.encoderNorm = in.norm("encoder/layer_norm", s);
  w.embedding = in.floats("decoder/embeddings/weight", {d.vocabulary, s});
  w.decoderPositions = in.floats("decoder/position_encodings/encodings", {d.textContext, s});
  for (int i = 0; i < d.decoderLayers; ++i) {
    const std::string prefix = "decoder/layer_" + std::to_string(i);
    DecoderLayer layer;
    layer.selfNorm = in.norm(prefix + "/self_attention/layer_norm", s);
    layer.queryKeyValue = in.linear(prefix + "/self_attention/linear_0", 3 * s, s);
    layer.selfOut = in.linear(prefix + "/self_attention/linear_1", s, s);
    layer.crossNorm = in.norm(prefix + "/attention/layer_norm", s);
    layer.crossQuery = in.linear(prefix + "/attention/linear_0", s, s);
    layer.crossKeyValue = in.linear(prefix + "/attention/linear_1", 2 * s, s);
    layer.crossOut = in.linear(prefix + "/attention/linear_2", s, s);
    layer.ffnNorm = in.norm(prefix + "/ffn/layer_norm", s);
    layer.ffnIn = in.linear(prefix + "/ffn/linear_0", ffn, s);
    layer.ffnOut = in.linear(prefix + "/ffn/linear_1", s, ffn);
    w.decoder.push_back(std::move(layer));
  }
  w.decoderNorm = in.norm("decoder/layer_norm", s);
  if (in.failed()) return failure(in.failure());
  return std::shared_ptr<const WhisperModel>(std::move(result));
}

}  // namespace listener::whisper
