#pragma once
// Named AI providers besides the single upstream: the registry, the rule
// that turns an explicit provider name or a model into a registry key, the
// adapter interface and the one adapter, for OpenAI-compatible services.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/json/value.hpp"

namespace nimbrel::proxy {

struct UpstreamRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // in sending order
    std::string body;
};

// Stateful rewriter of one streamed answer (used by one stream only).
class StreamTranslator {
public:
    virtual ~StreamTranslator() = default;
    virtual std::optional<std::string> translate_chunk(std::string_view chunk) = 0;
    virtual std::optional<std::string> finish() = 0;
};

struct StreamingMode {
    enum class Kind : std::uint8_t { PassThrough = 0, Translate = 1, Unsupported = 2 };
    Kind kind = Kind::PassThrough;
    std::unique_ptr<StreamTranslator> translator;  // Translate only

    static StreamingMode pass_through() { return {}; }
    static StreamingMode unsupported() { return {Kind::Unsupported, nullptr}; }
    static StreamingMode translate(std::unique_ptr<StreamTranslator> t) { return {Kind::Translate, std::move(t)}; }
};

class Provider {
public:
    virtual ~Provider() = default;
    virtual const std::string& name() const = 0;
    // `path` is the request path without its query; `body` the parsed request JSON.
    virtual Result<UpstreamRequest> build_request(std::string_view path, const json::Value& body) const = 0;
    virtual Result<std::string> translate_response(std::string_view body) const = 0;
    virtual StreamingMode streaming_mode() const = 0;
};

// The key for an explicit provider name (lower-cased) or, without one, for the model.
std::string provider_key(const std::optional<std::string_view>& explicit_provider, std::string_view model);

class ProviderRegistry {
public:
    ProviderRegistry() = default;
    explicit ProviderRegistry(std::map<std::string, std::shared_ptr<const Provider>> entries)
        : entries_(std::move(entries)) {}

    void insert(std::string key, std::shared_ptr<const Provider> provider) {
        entries_.insert_or_assign(std::move(key), std::move(provider));
    }
    // The provider under provider_key(explicit, model), or null.
    std::shared_ptr<const Provider> resolve(const std::optional<std::string_view>& explicit_provider,
                                            std::string_view model) const;
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const std::map<std::string, std::shared_ptr<const Provider>>& entries() const { return entries_; }

private:
    std::map<std::string, std::shared_ptr<const Provider>> entries_;
};

class OpenAiCompatibleProvider final : public Provider {
public:
    OpenAiCompatibleProvider(std::string name, std::string base_url, std::optional<std::string> api_key,
                             bool key_optional = false)
        : name_(std::move(name)),
          base_url_(std::move(base_url)),
          api_key_(std::move(api_key)),
          key_optional_(key_optional) {}
    static std::shared_ptr<OpenAiCompatibleProvider> create(std::string name, std::string base_url,
                                                            std::optional<std::string> api_key) {
        return std::make_shared<OpenAiCompatibleProvider>(std::move(name), std::move(base_url), std::move(api_key),
                                                          false);
    }

    const std::string& name() const override { return name_; }
    Result<UpstreamRequest> build_request(std::string_view path, const json::Value& body) const override;
    Result<std::string> translate_response(std::string_view body) const override { return std::string(body); }
    StreamingMode streaming_mode() const override { return StreamingMode::pass_through(); }

    const std::string& base_url() const { return base_url_; }
    const std::optional<std::string>& api_key() const { return api_key_; }
    bool key_optional() const { return key_optional_; }

private:
    std::string name_;
    std::string base_url_;
    std::optional<std::string> api_key_;
    bool key_optional_;
};

// `base` with every trailing "/" removed, then `path`.
std::string join_base_url(std::string_view base, std::string_view path);

}  // namespace nimbrel::proxy
