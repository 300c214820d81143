// Start-up resources: the audit secret, the provider registry, the root CA
// and the OCR engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "nimbrel/file_inspector/extract.hpp"
#include "nimbrel/file_inspector/ocr_engine.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/service/assembly.hpp"
#include "nimbrel/service/audit_secret.hpp"
#include "nimbrel/service/providers.hpp"
#include "nimbrel/service/root_ca_setup.hpp"

namespace nimbrel::service {
namespace {

namespace fs = std::filesystem;

class StartupResources : public ::testing::Test {
protected:
    void SetUp() override {
        const char* scratch = std::getenv("NIMBREL_TEST_SCRATCH");
        dir_ = (scratch ? fs::path(scratch) : fs::temp_directory_path()) /
               ("resources_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        logging::set_for_tests(
            logging::LoggerOptions{logging::Filter::at(logging::Level::Trace), false, system_clock(), sink_});
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // "LEVEL message" for every captured line.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (auto line : sink_->lines()) {
            line = line.substr(line.find(' ') + 1);
            line.erase(0, line.find_first_not_of(' '));
            auto colon = line.find(": ");
            auto level = line.substr(0, line.find(' '));
            out.push_back(level + " " + line.substr(colon + 2));
        }
        sink_->clear();
        return out;
    }

    fs::path dir_;
    std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>();
};

TEST_F(StartupResources, AuditSecretFromEnvironmentAndFile) {
    // The environment value is used exactly as given, and no file is touched.
    auto env = EnvSnapshot::from(
        {{"NIMBREL_AUDIT_ENCRYPTION_SECRET", " pass phrase\n"}, {"NIMBREL_AUDIT_SECRET_PATH", path("never.key")}});
    EXPECT_EQ(resolve_audit_secret(env), " pass phrase\n");
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(fs::exists(path("never.key")));

    // A file is read and trimmed.
    std::ofstream(path("phrase.key")) << "  my passphrase\r\n";
    env = EnvSnapshot::from({{"NIMBREL_AUDIT_SECRET_PATH", path("phrase.key")}});
    EXPECT_EQ(resolve_audit_secret(env), "my passphrase");
    EXPECT_TRUE(events().empty());

    std::ofstream(path("blank.key")) << " \n\t\u3000";
    env = EnvSnapshot::from({{"NIMBREL_AUDIT_SECRET_PATH", path("blank.key")}});
    EXPECT_EQ(resolve_audit_secret(env), std::nullopt);
    EXPECT_EQ(events(), std::vector<std::string>{"WARN audit encryption secret file at " + path("blank.key") +
                                                 " is empty — audit events will be logged but not persisted"});
}

TEST_F(StartupResources, EmptyEnvironmentSecretIsRefused) {
    auto env =
        EnvSnapshot::from({{"NIMBREL_AUDIT_ENCRYPTION_SECRET", ""}, {"NIMBREL_AUDIT_SECRET_PATH", path("never.key")}});
    EXPECT_EQ(resolve_audit_secret(env), std::nullopt);
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_TRUE(e[0].starts_with("WARN NIMBREL_AUDIT_ENCRYPTION_SECRET is set but empty")) << e[0];
    EXPECT_FALSE(fs::exists(path("never.key")));
}

TEST_F(StartupResources, AuditSecretIsProvisionedOnceWithMode0600) {
    const std::string key = path("a/b/audit_encryption_secret.key");
    auto env = EnvSnapshot::from({{"NIMBREL_AUDIT_SECRET_PATH", key}});
    auto first = resolve_audit_secret(env);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 64u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(events(), std::vector<std::string>{"INFO auto-provisioned a new audit encryption secret at " + key +
                                                 " (no NIMBREL_AUDIT_ENCRYPTION_SECRET configured)"});
    EXPECT_EQ(slurp(key), *first);  // no line end, nothing else
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(resolve_audit_secret(env), first);  // the next start reads it back, silently
    EXPECT_TRUE(events().empty());
    EXPECT_NE(resolve_audit_secret(EnvSnapshot::from({{"NIMBREL_AUDIT_SECRET_PATH", path("other.key")}})), first);
}

TEST_F(StartupResources, AuditSecretFailuresWarnAndOverwriteNothing) {
    // A directory in place of the file.
    fs::create_directory(path("dir.key"));
    EXPECT_EQ(resolve_audit_secret(EnvSnapshot::from({{"NIMBREL_AUDIT_SECRET_PATH", path("dir.key")}})), std::nullopt);
    EXPECT_EQ(events(), std::vector<std::string>{"WARN failed to read audit encryption secret at " + path("dir.key") +
                                                 ": Is a directory (os error 21) — audit events will be logged but "
                                                 "not persisted"});
    EXPECT_TRUE(fs::is_directory(path("dir.key")));

    // Not UTF-8.
    std::ofstream(path("bin.key"), std::ios::binary) << "\xff\xfe";
    EXPECT_EQ(resolve_audit_secret(EnvSnapshot::from({{"NIMBREL_AUDIT_SECRET_PATH", path("bin.key")}})), std::nullopt);
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_NE(e[0].find("stream did not contain valid UTF-8"), std::string::npos) << e[0];
    EXPECT_EQ(slurp(path("bin.key")), "\xff\xfe");

    // A dangling link counts as missing, but the new secret is not written through it.
    fs::create_symlink(path("target.key"), path("link.key"));
    EXPECT_EQ(resolve_audit_secret(EnvSnapshot::from({{"NIMBREL_AUDIT_SECRET_PATH", path("link.key")}})), std::nullopt);
    e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_TRUE(
        e[0].starts_with("WARN failed to persist an auto-provisioned audit encryption secret to " + path("link.key")))
        << e[0];
    EXPECT_FALSE(fs::exists(path("target.key")));

    // The parent cannot be created: a file stands where a directory should be.
    std::ofstream(path("plain")) << "x";
    EXPECT_EQ(resolve_audit_secret(EnvSnapshot::from({{"NIMBREL_AUDIT_SECRET_PATH", path("plain/sub/s.key")}})),
              std::nullopt);
    e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_TRUE(e[0].starts_with("WARN failed to create " + path("plain/sub") + " for the audit encryption secret: "))
        << e[0];
}

struct ProviderCase {
    const char* name;
    std::map<std::string, std::string> env;
    config::ProviderConfig cfg;
    // key -> (base url, api key or "<none>", key optional)
    std::map<std::string, std::tuple<std::string, std::string, bool>> expected;
};

TEST_F(StartupResources, ProviderRegistryTable) {
    config::ProviderConfig keys;
    keys.openai_api_key = "cfg-openai";
    keys.groq_api_key = "cfg-groq";
    keys.openrouter_api_key = "cfg-or";
    keys.ollama_base_url = "http://127.0.0.1:11434/";
    keys.anthropic_api_key = "cfg-anthropic";
    config::ProviderConfig only_ollama;
    only_ollama.ollama_base_url = "http://127.0.0.1:11434/";
    config::ProviderConfig unused;
    unused.anthropic_api_key = "a";
    unused.gemini_api_key = "g";
    unused.azure_openai = config::AzureOpenAiConfig{"https://x", "k", "v", {}};

    const std::string openai(kOpenAiBaseUrl), groq(kGroqBaseUrl), openrouter(kOpenRouterBaseUrl);
    std::vector<ProviderCase> cases = {
        {"nothing", {}, {}, {}},
        {"only providers nothing uses", {}, unused, {}},
        {"configuration only",
         {},
         keys,
         {{"openai", {openai, "cfg-openai", false}},
          {"groq", {groq, "cfg-groq", false}},
          {"openrouter", {openrouter, "cfg-or", false}},
          {"ollama", {"http://127.0.0.1:11434/", "<none>", true}}}},
        {"environment wins, even empty",
         {{"NIMBREL_OPENAI_API_KEY", ""},
          {"NIMBREL_GROQ_API_KEY", "env-groq"},
          {"NIMBREL_OLLAMA_BASE_URL", "http://h:1"}},
         keys,
         {{"openai", {openai, "", false}},
          {"groq", {groq, "env-groq", false}},
          {"openrouter", {openrouter, "cfg-or", false}},
          {"ollama", {"http://h:1", "<none>", true}}}},
        {"environment only",
         {{"NIMBREL_OPENROUTER_API_KEY", "env-or"}},
         {},
         {{"openrouter", {openrouter, "env-or", false}}}},
        {"only ollama", {}, only_ollama, {{"ollama", {"http://127.0.0.1:11434/", "<none>", true}}}},
    };
    const std::string kInfo =
        "INFO no provider configuration found (env vars or config.json) — using single-upstream fallback only "
        "(NIMBREL_UPSTREAM_BASE_URL)";
    for (const auto& c : cases) {
        auto registry = build_provider_registry(c.cfg, EnvSnapshot::from(c.env));
        auto logged = events();
        if (c.expected.empty()) {
            EXPECT_EQ(registry, nullptr) << c.name;
            EXPECT_EQ(logged, std::vector<std::string>{kInfo}) << c.name;
            continue;
        }
        ASSERT_NE(registry, nullptr) << c.name;
        EXPECT_TRUE(logged.empty()) << c.name;
        ASSERT_EQ(registry->size(), c.expected.size()) << c.name;
        for (const auto& [key, want] : c.expected) {
            auto it = registry->entries().find(key);
            ASSERT_NE(it, registry->entries().end()) << c.name << " " << key;
            auto* p = dynamic_cast<const proxy::OpenAiCompatibleProvider*>(it->second.get());
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->name(), key);
            EXPECT_EQ(p->base_url(), std::get<0>(want)) << c.name << " " << key;
            EXPECT_EQ(p->api_key().value_or("<none>"), std::get<1>(want)) << c.name << " " << key;
            EXPECT_EQ(p->key_optional(), std::get<2>(want)) << c.name << " " << key;
        }
    }
}

TEST_F(StartupResources, EphemeralCaWithoutSecret) {
    for (const auto& env :
         {EnvSnapshot::from({{"NIMBREL_CA_KEY_PATH", path("ca.enc")}}),
          EnvSnapshot::from({{"NIMBREL_CA_KEY_PATH", path("ca.enc")}, {"NIMBREL_CA_KEY_ENCRYPTION_SECRET", ""}})}) {
        auto ca = init_connect_ca(env);
        ASSERT_TRUE(ca) << ca.error().message();
        auto e = events();
        ASSERT_FALSE(e.empty());
        EXPECT_TRUE(e.back().starts_with("WARN NIMBREL_CA_KEY_ENCRYPTION_SECRET not set — using an ephemeral"));
        EXPECT_FALSE(fs::exists(path("ca.enc")));
    }
    auto a = init_connect_ca(EnvSnapshot::from({})).value();
    auto b = init_connect_ca(EnvSnapshot::from({})).value();
    EXPECT_NE(a.cert_pem(), b.cert_pem());
}

TEST_F(StartupResources, PersistentCaAndCertificateFile) {
    auto env = EnvSnapshot::from({{"NIMBREL_CA_KEY_PATH", path("ca.enc")}, {"NIMBREL_CA_KEY_ENCRYPTION_SECRET", "s"}});
    auto ca = init_connect_ca(env);
    ASSERT_TRUE(ca) << ca.error().message();
    EXPECT_EQ(events(), std::vector<std::string>{"INFO loaded CONNECT-proxy root CA key from " + path("ca.enc") +
                                                 " (persists across restarts)"});
    const std::string key_file = slurp(path("ca.enc"));

    const std::string pem_path = path("nimbrel-root-ca.pem");
    std::ofstream(pem_path) << "old";
    ASSERT_TRUE(write_ca_root_cert(*ca, pem_path));
    EXPECT_EQ(slurp(pem_path), ca->cert_pem());
    EXPECT_EQ(events(), std::vector<std::string>{"INFO CONNECT-proxy root CA certificate available at " + pem_path +
                                                 " — install this into the device's trust store (GPO/MDM) to enable "
                                                 "browser interception"});
    struct stat st {};
    ASSERT_EQ(::stat(pem_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A wrong secret stops start-up and leaves the key file as it was.
    auto wrong = init_connect_ca(
        EnvSnapshot::from({{"NIMBREL_CA_KEY_PATH", path("ca.enc")}, {"NIMBREL_CA_KEY_ENCRYPTION_SECRET", "t"}}));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "decryption failed — wrong secret, or the file was tampered with");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(slurp(path("ca.enc")), key_file);

    // A missing directory is not created.
    auto missing = write_ca_root_cert(*ca, path("nope/ca.pem"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(path("nope")));
}

TEST_F(StartupResources, DefaultPathsAreInTheDataDirectory) {
    auto env = EnvSnapshot::from({});
    EXPECT_TRUE(audit_secret_path(env).ends_with("Nimbrel/audit_encryption_secret.key"));
    EXPECT_TRUE(ca_key_path(env).ends_with("Nimbrel/ca_signing_key.enc"));
    EXPECT_TRUE(default_ca_root_cert_path(env).ends_with("Nimbrel/nimbrel-root-ca.pem"));
    EXPECT_EQ(default_ca_root_cert_path(EnvSnapshot::from({{"NIMBREL_CA_ROOT_CERT_PATH", "/x/y.pem"}})), "/x/y.pem");
}

TEST_F(StartupResources, OcrEngineWithACorruptModelReportsOnceAndReadsNoImage) {
    // The runtime and models that scripts/setup.sh fetches lie beside the program.
    const fs::path exe_dir = fs::path(NIMBREL_SERVICE_EXE).parent_path();
    ASSERT_TRUE(fs::exists(exe_dir / "libonnxruntime.so.1")) << "run scripts/setup.sh, then build again";
    const fs::path models = dir_ / "models";
    fs::create_directories(models);
    for (const char* f : {"en_pp-ocrv5_mobile_rec.onnx", "ppocrv5_en_dict.txt"})
        fs::copy_file(exe_dir / "models" / f, models / f);
    // The detection model cut short: it reads, but no session can be made of it.
    const std::string det = slurp((exe_dir / "models" / "pp-ocrv5_mobile_det.onnx").string());
    std::ofstream(models / "pp-ocrv5_mobile_det.onnx", std::ios::binary) << det.substr(0, det.size() / 3);
    const char* outer = std::getenv("NIMBREL_OCR_MODEL_DIR");
    const std::optional<std::string> kept = outer ? std::optional<std::string>(outer) : std::nullopt;
    ::setenv("NIMBREL_OCR_MODEL_DIR", models.c_str(), 1);
    auto engine = init_ocr();
    if (kept)
        ::setenv("NIMBREL_OCR_MODEL_DIR", kept->c_str(), 1);
    else
        ::unsetenv("NIMBREL_OCR_MODEL_DIR");
    // Start-up goes on with an engine; the failure shows at its first use.
    ASSERT_TRUE(engine);
    const std::string png = "\x89PNG\r\n\x1a\n";
    auto first = engine->recognize(file_inspector::byte_view(png));
    ASSERT_FALSE(first);
    const std::string cause = first.error().message();
    EXPECT_TRUE(cause.starts_with("failed to build OCR pipeline (model download/load): text-detection model: "))
        << cause;
    auto again = engine->recognize(file_inspector::byte_view(png));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), cause);
    // An image upload fails extraction, as it does without an engine.
    auto extracted = file_inspector::extract_text("shot.png", file_inspector::byte_view(png), engine.get());
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().error, cause);

    // Ready as far as start-up can tell, then the failure, once, in start-up's own words.
    const auto lines = sink_->lines();
    auto at = [&](const std::string& what) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(what); });
    };
    const std::string warning = "WARN nimbrel_service: OCR pipeline failed to initialize (" + cause +
                                ") -- image uploads and scanned PDF pages will come back Unsupported until this is "
                                "resolved";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("OCR pipeline failed to initialize") != std::string::npos;
                            }),
              1);
    auto ready = at("INFO nimbrel_service: on-device OCR ready (image uploads + scanned-PDF pages will be scanned)");
    ASSERT_NE(ready, lines.end()) << sink_->text();
    ASSERT_NE(at(warning), lines.end()) << sink_->text();
    EXPECT_LT(ready, at(warning));
}

}  // namespace
}  // namespace nimbrel::service
