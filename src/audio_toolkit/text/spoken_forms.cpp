/*
 * Turns technical terms transcribed as spoken words, such as "a p i" or "git hub", into their
 * written form. An embedded JSON table is parsed once into rules, each with a target, a gate and
 * its spoken forms; the gate says whether a rule holds in every app or only in a code app.
 * replace_technical_words picks the pairs for the frontmost app, drops those whose spoken form the
 * user has a replacement for, and runs the rest over the text. With no such clash it uses compiled
 * rule sets kept for the life of the process.
 */
#include "src/audio_toolkit/text/spoken_forms.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_set>

#include "src/audio_toolkit/text/code_apps.h"
#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/json_util.h"

namespace vorsaline::spoken_syntax {
namespace {

// The rule table. parse_rules uses only schemaVersion and rules; targetProduct, gates and stats
// are carried along unread. One malformed rule, an unknown gate name or a member named twice in a
// rule empties the whole table, so an edit has to keep every entry well formed. A target that
// needs both gates gets two entries, as Next.js does: "next j s" everywhere and "next js" only in
// code apps. Some code_apps forms, such as "red is", "direct us" and "read me", are also plain
// English, and the gate keeps them from being rewritten in other apps.
constexpr std::string_view kRulesJson = R"json(
{
  "schemaVersion": 1,
  "targetProduct": "vorsaline",
  "gates": {"everywhere": "applies in every app", "code_apps": "applies only in code editors, terminals and AI chat apps"},
  "stats": {"sourceRules": 519, "sourceRegistryRules": 6946, "keptRules": 346, "keptForms": 347, "everywhereForms": 260, "codeAppForms": 87, "droppedForms": 10444},
  "rules": [
    {"target": "ACL", "gate": "everywhere", "spokenForms": ["a c l"]},
    {"target": "ADFS", "gate": "everywhere", "spokenForms": ["a d f s"]},
    {"target": "APFS", "gate": "everywhere", "spokenForms": ["a p f s"]},
    {"target": "API", "gate": "everywhere", "spokenForms": ["a p i"]},
    {"target": "APNs", "gate": "everywhere", "spokenForms": ["a p n s"]},
    {"target": "APR", "gate": "everywhere", "spokenForms": ["a p r"]},
    {"target": "APY", "gate": "everywhere", "spokenForms": ["a p y"]},
    {"target": "ARPU", "gate": "everywhere", "spokenForms": ["a r p u"]},
    {"target": "ARR", "gate": "everywhere", "spokenForms": ["a r r"]},
    {"target": "ATR", "gate": "everywhere", "spokenForms": ["a t r"]},
    {"target": "AUM", "gate": "everywhere", "spokenForms": ["a u m"]},
    {"target": "AVAudioRecorder", "gate": "everywhere", "spokenForms": ["a v audio recorder"]},
    {"target": "AVAudioSession", "gate": "everywhere", "spokenForms": ["a v audio session"]},
    {"target": "AVFoundation", "gate": "everywhere", "spokenForms": ["a v foundation"]},
    {"target": "AVPlayer", "gate": "everywhere", "spokenForms": ["a v player"]},
    {"target": "AWS", "gate": "everywhere", "spokenForms": ["a w s"]},
    {"target": "Aho-Corasick", "gate": "everywhere", "spokenForms": ["aho corasick"]},
    {"target": "AirPlay", "gate": "code_apps", "spokenForms": ["air play"]},
    {"target": "AppKit", "gate": "code_apps", "spokenForms": ["app kit"]},
    {"target": "AppsFlyer", "gate": "code_apps", "spokenForms": ["apps flyer"]},
    {"target": "Appwrite", "gate": "code_apps", "spokenForms": ["app write"]},
    {"target": "ArgoCD", "gate": "everywhere", "spokenForms": ["argo c d"]},
    {"target": "B2B", "gate": "everywhere", "spokenForms": ["b to b"]},
    {"target": "B2C", "gate": "everywhere", "spokenForms": ["b to c"]},
    {"target": "BGP", "gate": "everywhere", "spokenForms": ["b g p"]},
    {"target": "Base64", "gate": "code_apps", "spokenForms": ["base sixty four"]},
    {"target": "BetterTouchTool", "gate": "code_apps", "spokenForms": ["better touch tool"]},
    {"target": "Bitbucket", "gate": "everywhere", "spokenForms": ["bit bucket"]},
    {"target": "Bugsnag", "gate": "everywhere", "spokenForms": ["bug snag"]},
    {"target": "Buildkite", "gate": "everywhere", "spokenForms": ["build kite"]},
    {"target": "C#", "gate": "everywhere", "spokenForms": ["c sharp"]},
    {"target": "C++", "gate": "everywhere", "spokenForms": ["c plus plus"]},
    {"target": "CAC", "gate": "everywhere", "spokenForms": ["c a c"]},
    {"target": "CAGR", "gate": "everywhere", "spokenForms": ["c a g r"]},
    {"target": "CAGradientLayer", "gate": "everywhere", "spokenForms": ["c a gradient layer"]},
    {"target": "CALayer", "gate": "everywhere", "spokenForms": ["c a layer"]},
    {"target": "CBPeripheral", "gate": "everywhere", "spokenForms": ["c b peripheral"]},
    {"target": "CCPA", "gate": "everywhere", "spokenForms": ["c c p a"]},
    {"target": "CDN", "gate": "everywhere", "spokenForms": ["c d n"]},
    {"target": "CDS", "gate": "everywhere", "spokenForms": ["c d s"]},
    {"target": "CGAffineTransform", "gate": "everywhere", "spokenForms": ["c g affine transform"]},
    {"target": "CGColor", "gate": "everywhere", "spokenForms": ["c g color"]},
    {"target": "CLLocationManager", "gate": "everywhere", "spokenForms": ["c l location manager"]},
    {"target": "CORS", "gate": "everywhere", "spokenForms": ["c o r s"]},
    {"target": "CPA", "gate": "everywhere", "spokenForms": ["c p a"]},
    {"target": "CPC", "gate": "everywhere", "spokenForms": ["c p c"]},
    {"target": "CPM", "gate": "everywhere", "spokenForms": ["c p m"]},
    {"target": "CPU", "gate": "everywhere", "spokenForms": ["c p u"]},
    {"target": "CSP", "gate": "everywhere", "spokenForms": ["c s p"]},
    {"target": "CSRF", "gate": "everywhere", "spokenForms": ["c s r f"]},
    {"target": "CSS", "gate": "everywhere", "spokenForms": ["c s s"]},
    {"target": "CSV", "gate": "everywhere", "spokenForms": ["c s v"]},
    {"target": "CTA", "gate": "everywhere", "spokenForms": ["c t a"]},
    {"target": "CTR", "gate": "everywhere", "spokenForms": ["c t r"]},
    {"target": "CVE", "gate": "everywhere", "spokenForms": ["c v e"]},
    {"target": "ChatGPT", "gate": "everywhere", "spokenForms": ["chat g p t"]},
    {"target": "ChromaDB", "gate": "everywhere", "spokenForms": ["chroma d b"]},
    {"target": "CircleCI", "gate": "everywhere", "spokenForms": ["circle c i"]},
    {"target": "ClientSecret", "gate": "code_apps", "spokenForms": ["client secret"]},
    {"target": "CloudFormation", "gate": "code_apps", "spokenForms": ["cloud formation"]},
    {"target": "CloudKit", "gate": "code_apps", "spokenForms": ["cloud kit"]},
    {"target": "CloudWatch", "gate": "code_apps", "spokenForms": ["cloud watch"]},
    {"target": "Cloudflare Pages", "gate": "everywhere", "spokenForms": ["cloud flare pages"]},
    {"target": "CoffeeScript", "gate": "code_apps", "spokenForms": ["coffee script"]},
    {"target": "Copilot", "gate": "code_apps", "spokenForms": ["co pilot"]},
    {"target": "Copilot Workspace", "gate": "everywhere", "spokenForms": ["co pilot workspace"]},
    {"target": "CoreAudio", "gate": "code_apps", "spokenForms": ["core audio"]},
    {"target": "CoreBluetooth", "gate": "code_apps", "spokenForms": ["core blue tooth"]},
    {"target": "CoreData", "gate": "code_apps", "spokenForms": ["core data"]},
    {"target": "CoreGraphics", "gate": "code_apps", "spokenForms": ["core graphics"]},
    {"target": "CoreML", "gate": "everywhere", "spokenForms": ["core m l"]},
    {"target": "CoreText", "gate": "code_apps", "spokenForms": ["core text"]},
    {"target": "DAU", "gate": "everywhere", "spokenForms": ["d a u"]},
    {"target": "DCA", "gate": "everywhere", "spokenForms": ["d c a"]},
    {"target": "DNS", "gate": "everywhere", "spokenForms": ["d n s"]},
    {"target": "DSCP", "gate": "everywhere", "spokenForms": ["d s c p"]},
    {"target": "Databricks", "gate": "everywhere", "spokenForms": ["data bricks"]},
    {"target": "Datadog", "gate": "code_apps", "spokenForms": ["data dog"]},
    {"target": "DeepLink", "gate": "code_apps", "spokenForms": ["deep link"]},
    {"target": "DeepSeek", "gate": "code_apps", "spokenForms": ["deep seek"]},
    {"target": "DevOps", "gate": "everywhere", "spokenForms": ["dev ops"]},
    {"target": "DigitalOcean", "gate": "code_apps", "spokenForms": ["digital ocean"]},
    {"target": "Directus", "gate": "code_apps", "spokenForms": ["direct us"]},
    {"target": "DuckDB", "gate": "everywhere", "spokenForms": ["duck d b"]},
    {"target": "DynamoDB", "gate": "everywhere", "spokenForms": ["dynamo d b"]},
    {"target": "EC2", "gate": "everywhere", "spokenForms": ["e c two"]},
    {"target": "EMA", "gate": "everywhere", "spokenForms": ["e m a"]},
    {"target": "EPS", "gate": "everywhere", "spokenForms": ["e p s"]},
    {"target": "ETF", "gate": "everywhere", "spokenForms": ["e t f"]},
    {"target": "Elasticsearch", "gate": "everywhere", "spokenForms": ["elastic search"]},
    {"target": "Esbuild", "gate": "code_apps", "spokenForms": ["es build"]},
    {"target": "Espanso", "gate": "code_apps", "spokenForms": ["es pan so"]},
    {"target": "FCM", "gate": "everywhere", "spokenForms": ["f c m"]},
    {"target": "FIDO", "gate": "everywhere", "spokenForms": ["f i d o"]},
    {"target": "FOMC", "gate": "everywhere", "spokenForms": ["f o m c"]},
    {"target": "FOMO", "gate": "everywhere", "spokenForms": ["f o m o"]},
    {"target": "FPGA", "gate": "everywhere", "spokenForms": ["f p g a"]},
    {"target": "FSEvents", "gate": "everywhere", "spokenForms": ["f s events"]},
    {"target": "FastAPI", "gate": "everywhere", "spokenForms": ["fast a p i"]},
    {"target": "FileVault", "gate": "code_apps", "spokenForms": ["file vault"]},
    {"target": "Firebase", "gate": "code_apps", "spokenForms": ["fire base"]},
    {"target": "FluxCD", "gate": "everywhere", "spokenForms": ["flux c d"]},
    {"target": "Fly.io", "gate": "everywhere", "spokenForms": ["fly i o"]},
    {"target": "Fly.io", "gate": "code_apps", "spokenForms": ["fly dot io"]},
    {"target": "GAID", "gate": "everywhere", "spokenForms": ["g aid"]},
    {"target": "GCC", "gate": "everywhere", "spokenForms": ["g c c"]},
    {"target": "GCD", "gate": "code_apps", "spokenForms": ["g c d"]},
    {"target": "GDPR", "gate": "everywhere", "spokenForms": ["g d p r"]},
    {"target": "GNU", "gate": "everywhere", "spokenForms": ["g n u"]},
    {"target": "GPT", "gate": "everywhere", "spokenForms": ["g p t"]},
    {"target": "GPU", "gate": "everywhere", "spokenForms": ["g p u"]},
    {"target": "GUI", "gate": "everywhere", "spokenForms": ["g u i"]},
    {"target": "GameCenter", "gate": "code_apps", "spokenForms": ["game center"]},
    {"target": "Git LFS", "gate": "everywhere", "spokenForms": ["git l f s"]},
    {"target": "GitHub", "gate": "everywhere", "spokenForms": ["git hub"]},
    {"target": "GitHub Actions", "gate": "everywhere", "spokenForms": ["git hub actions"]},
    {"target": "GitLab", "gate": "everywhere", "spokenForms": ["git lab"]},
    {"target": "GraphQL", "gate": "everywhere", "spokenForms": ["graph q l"]},
    {"target": "HFS+", "gate": "everywhere", "spokenForms": ["h f s plus"]},
    {"target": "HFT", "gate": "everywhere", "spokenForms": ["h f t"]},
    {"target": "HMAC", "gate": "everywhere", "spokenForms": ["h m a c"]},
    {"target": "HStack", "gate": "everywhere", "spokenForms": ["h stack"]},
    {"target": "HTML", "gate": "everywhere", "spokenForms": ["h t m l"]},
    {"target": "HTTP", "gate": "everywhere", "spokenForms": ["h t t p"]},
    {"target": "HTTPS", "gate": "everywhere", "spokenForms": ["h t t p s"]},
    {"target": "Hammerspoon", "gate": "everywhere", "spokenForms": ["hammer spoon"]},
    {"target": "HardHat", "gate": "code_apps", "spokenForms": ["hard hat"]},
    {"target": "HealthKit", "gate": "code_apps", "spokenForms": ["health kit"]},
    {"target": "HomeKit", "gate": "code_apps", "spokenForms": ["home kit"]},
    {"target": "Hyperfine", "gate": "everywhere", "spokenForms": ["hyper fine"]},
    {"target": "IDFA", "gate": "everywhere", "spokenForms": ["i d f a"]},
    {"target": "IFRS", "gate": "everywhere", "spokenForms": ["i f r s"]},
    {"target": "IPO", "gate": "everywhere", "spokenForms": ["i p o"]},
    {"target": "IRR", "gate": "everywhere", "spokenForms": ["i r r"]},
    {"target": "Iceberg tables", "gate": "everywhere", "spokenForms": ["ice berg tables"]},
    {"target": "JWT", "gate": "everywhere", "spokenForms": ["j w t"]},
    {"target": "JavaScript", "gate": "code_apps", "spokenForms": ["java script"]},
    {"target": "JetBrains", "gate": "everywhere", "spokenForms": ["jet brains"]},
    {"target": "Keyboard Maestro", "gate": "everywhere", "spokenForms": ["keyboard maestro"]},
    {"target": "Keychain", "gate": "code_apps", "spokenForms": ["key chain"]},
    {"target": "LLM", "gate": "everywhere", "spokenForms": ["l l m"]},
    {"target": "LLVM", "gate": "everywhere", "spokenForms": ["l l v m"]},
    {"target": "LM Studio", "gate": "everywhere", "spokenForms": ["l m studio"]},
    {"target": "LTV", "gate": "everywhere", "spokenForms": ["l t v"]},
    {"target": "LangChain", "gate": "code_apps", "spokenForms": ["lang chain"]},
    {"target": "LazyVStack", "gate": "everywhere", "spokenForms": ["lazy v stack"]},
    {"target": "Little Snitch", "gate": "code_apps", "spokenForms": ["little snitch"]},
    {"target": "LlamaIndex", "gate": "everywhere", "spokenForms": ["llama index"]},
    {"target": "LoRA", "gate": "everywhere", "spokenForms": ["l o r a"]},
    {"target": "LocalLLM", "gate": "code_apps", "spokenForms": ["local l l m"]},
    {"target": "LoginToken", "gate": "code_apps", "spokenForms": ["log in token"]},
    {"target": "MACD", "gate": "everywhere", "spokenForms": ["m a c d"]},
    {"target": "MAU", "gate": "everywhere", "spokenForms": ["m a u"]},
    {"target": "MFA", "gate": "everywhere", "spokenForms": ["m f a"]},
    {"target": "MITM", "gate": "everywhere", "spokenForms": ["m i t m"]},
    {"target": "MRR", "gate": "everywhere", "spokenForms": ["m r r"]},
    {"target": "MVP", "gate": "everywhere", "spokenForms": ["m v p"]},
    {"target": "MainActor", "gate": "code_apps", "spokenForms": ["main actor"]},
    {"target": "MapKit", "gate": "code_apps", "spokenForms": ["map kit"]},
    {"target": "MetalKit", "gate": "code_apps", "spokenForms": ["metal kit"]},
    {"target": "Mixpanel", "gate": "code_apps", "spokenForms": ["mix panel"]},
    {"target": "Modal OCR", "gate": "everywhere", "spokenForms": ["modal o c r"]},
    {"target": "MongoDB", "gate": "everywhere", "spokenForms": ["mongo d b", "mongo db"]},
    {"target": "MySQL", "gate": "everywhere", "spokenForms": ["my s q l"]},
    {"target": "NAV", "gate": "everywhere", "spokenForms": ["n a v"]},
    {"target": "NIC", "gate": "everywhere", "spokenForms": ["n i c"]},
    {"target": "NPU", "gate": "everywhere", "spokenForms": ["n p u"]},
    {"target": "NPV", "gate": "everywhere", "spokenForms": ["n p v"]},
    {"target": "NSEvent", "gate": "everywhere", "spokenForms": ["n s event"]},
    {"target": "NSLayoutConstraint", "gate": "everywhere", "spokenForms": ["n s layout constraint"]},
    {"target": "NSManagedObject", "gate": "everywhere", "spokenForms": ["n s managed object"]},
    {"target": "NSPersistentContainer", "gate": "everywhere", "spokenForms": ["n s persistent container"]},
    {"target": "NSUserDefaults", "gate": "everywhere", "spokenForms": ["n s user defaults"]},
    {"target": "NVMe", "gate": "everywhere", "spokenForms": ["n v me"]},
    {"target": "NVRAM", "gate": "everywhere", "spokenForms": ["n v ram"]},
    {"target": "NavigationStack", "gate": "code_apps", "spokenForms": ["navigation stack"]},
    {"target": "NavigationView", "gate": "code_apps", "spokenForms": ["navigation view"]},
    {"target": "Neovim", "gate": "everywhere", "spokenForms": ["neo vim"]},
    {"target": "Neptune AI", "gate": "everywhere", "spokenForms": ["neptune a i"]},
    {"target": "New Relic", "gate": "code_apps", "spokenForms": ["new relic"]},
    {"target": "Next.js", "gate": "everywhere", "spokenForms": ["next j s"]},
    {"target": "Next.js", "gate": "code_apps", "spokenForms": ["next js"]},
    {"target": "Nginx", "gate": "everywhere", "spokenForms": ["n ginx"]},
    {"target": "Node.js", "gate": "everywhere", "spokenForms": ["node j s"]},
    {"target": "Node.js", "gate": "code_apps", "spokenForms": ["node js"]},
    {"target": "NotebookLM", "gate": "everywhere", "spokenForms": ["notebook l m"]},
    {"target": "OAuth", "gate": "everywhere", "spokenForms": ["o auth"]},
    {"target": "OSPF", "gate": "everywhere", "spokenForms": ["o s p f"]},
    {"target": "OTC", "gate": "everywhere", "spokenForms": ["o t c"]},
    {"target": "OTP", "gate": "everywhere", "spokenForms": ["o t p"]},
    {"target": "Objective-C", "gate": "everywhere", "spokenForms": ["objective c"]},
    {"target": "OneSignal", "gate": "code_apps", "spokenForms": ["one signal"]},
    {"target": "OpenAI", "gate": "code_apps", "spokenForms": ["open a i"]},
    {"target": "OpenAI API", "gate": "everywhere", "spokenForms": ["open a i a p i"]},
    {"target": "OpenCV", "gate": "everywhere", "spokenForms": ["open c v"]},
    {"target": "OpenCode", "gate": "code_apps", "spokenForms": ["open code"]},
    {"target": "OpenRouter", "gate": "code_apps", "spokenForms": ["open router"]},
    {"target": "P2P", "gate": "everywhere", "spokenForms": ["p to p"]},
    {"target": "PCIe", "gate": "everywhere", "spokenForms": ["p c i e"]},
    {"target": "PID", "gate": "everywhere", "spokenForms": ["p i d"]},
    {"target": "PRAM", "gate": "everywhere", "spokenForms": ["p ram"]},
    {"target": "Parakeet", "gate": "code_apps", "spokenForms": ["para keet"]},
    {"target": "Parakeet TDT", "gate": "everywhere", "spokenForms": ["para keet t d t"]},
    {"target": "Perplexity", "gate": "everywhere", "spokenForms": ["per plexity"]},
    {"target": "Pinecone", "gate": "code_apps", "spokenForms": ["pine cone"]},
    {"target": "Pinecone Index", "gate": "everywhere", "spokenForms": ["pine cone index"]},
    {"target": "PnL", "gate": "everywhere", "spokenForms": ["p n l"]},
    {"target": "PocketBase", "gate": "code_apps", "spokenForms": ["pocket base"]},
    {"target": "Polars", "gate": "everywhere", "spokenForms": ["po lars"]},
    {"target": "PopClip", "gate": "code_apps", "spokenForms": ["pop clip"]},
    {"target": "PostHog", "gate": "everywhere", "spokenForms": ["post hog"]},
    {"target": "PostgreSQL", "gate": "everywhere", "spokenForms": ["postgres q l"]},
    {"target": "Postgres", "gate": "everywhere", "spokenForms": ["post gres"]},
    {"target": "Protobuf", "gate": "everywhere", "spokenForms": ["proto buf"]},
    {"target": "PushToken", "gate": "code_apps", "spokenForms": ["push token"]},
    {"target": "QLoRA", "gate": "everywhere", "spokenForms": ["q l o r a"]},
    {"target": "RAG", "gate": "everywhere", "spokenForms": ["r a g"]},
    {"target": "RCE", "gate": "everywhere", "spokenForms": ["r c e"]},
    {"target": "RDS", "gate": "everywhere", "spokenForms": ["r d s"]},
    {"target": "README", "gate": "code_apps", "spokenForms": ["read me"]},
    {"target": "READMEBadge", "gate": "code_apps", "spokenForms": ["read me badge"]},
    {"target": "REPL", "gate": "everywhere", "spokenForms": ["r e p l"]},
    {"target": "ROI", "gate": "everywhere", "spokenForms": ["r o i"]},
    {"target": "ROM", "gate": "everywhere", "spokenForms": ["r o m"]},
    {"target": "RSI", "gate": "everywhere", "spokenForms": ["r s i"]},
    {"target": "RSU", "gate": "everywhere", "spokenForms": ["r s u"]},
    {"target": "RabbitMQ", "gate": "everywhere", "spokenForms": ["rabbit m q"]},
    {"target": "Raycast", "gate": "code_apps", "spokenForms": ["ray cast"]},
    {"target": "Redis", "gate": "code_apps", "spokenForms": ["red is"]},
    {"target": "RefreshToken", "gate": "code_apps", "spokenForms": ["refresh token"]},
    {"target": "ReplayKit", "gate": "everywhere", "spokenForms": ["replay kit"]},
    {"target": "RevenueCat", "gate": "code_apps", "spokenForms": ["revenue cat"]},
    {"target": "S3", "gate": "everywhere", "spokenForms": ["s three"]},
    {"target": "SDK", "gate": "everywhere", "spokenForms": ["s d k"]},
    {"target": "SHA-256", "gate": "everywhere", "spokenForms": ["s h a two fifty six"]},
    {"target": "SKAN", "gate": "everywhere", "spokenForms": ["s kan"]},
    {"target": "SKPaymentQueue", "gate": "everywhere", "spokenForms": ["s k payment queue"]},
    {"target": "SKProduct", "gate": "everywhere", "spokenForms": ["s k product"]},
    {"target": "SKProductsRequest", "gate": "everywhere", "spokenForms": ["s k products request"]},
    {"target": "SKStoreProductViewController", "gate": "everywhere", "spokenForms": ["s k store product view controller"]},
    {"target": "SKStoreReviewController", "gate": "everywhere", "spokenForms": ["s k store review controller"]},
    {"target": "SMA", "gate": "everywhere", "spokenForms": ["s m a"]},
    {"target": "SNS", "gate": "everywhere", "spokenForms": ["s n s"]},
    {"target": "SQLite", "gate": "everywhere", "spokenForms": ["s q lite"]},
    {"target": "SQS", "gate": "everywhere", "spokenForms": ["s q s"]},
    {"target": "SRE", "gate": "everywhere", "spokenForms": ["s r e"]},
    {"target": "SSE", "gate": "everywhere", "spokenForms": ["s s e"]},
    {"target": "SSH", "gate": "everywhere", "spokenForms": ["s s h"]},
    {"target": "SSL", "gate": "everywhere", "spokenForms": ["s s l"]},
    {"target": "SSO", "gate": "everywhere", "spokenForms": ["s s o"]},
    {"target": "SSRF", "gate": "everywhere", "spokenForms": ["s s r f"]},
    {"target": "SceneKit", "gate": "code_apps", "spokenForms": ["scene kit"]},
    {"target": "SolidJS", "gate": "everywhere", "spokenForms": ["solid j s"]},
    {"target": "SpriteKit", "gate": "everywhere", "spokenForms": ["sprite kit"]},
    {"target": "StoreKit", "gate": "code_apps", "spokenForms": ["store kit"]},
    {"target": "Storybook", "gate": "code_apps", "spokenForms": ["story book"]},
    {"target": "Superwall", "gate": "code_apps", "spokenForms": ["super wall"]},
    {"target": "SvelteKit", "gate": "everywhere", "spokenForms": ["svelte kit"]},
    {"target": "SwiftUI", "gate": "everywhere", "spokenForms": ["swift u i"]},
    {"target": "SwiftUI", "gate": "code_apps", "spokenForms": ["swift ui"]},
    {"target": "SystemPrompt", "gate": "code_apps", "spokenForms": ["system prompt"]},
    {"target": "TCP", "gate": "everywhere", "spokenForms": ["t c p"]},
    {"target": "TFA", "gate": "everywhere", "spokenForms": ["t f a"]},
    {"target": "TLS", "gate": "everywhere", "spokenForms": ["t l s"]},
    {"target": "TOML", "gate": "everywhere", "spokenForms": ["tom l"]},
    {"target": "TOTP", "gate": "everywhere", "spokenForms": ["t o t p"]},
    {"target": "TPU", "gate": "everywhere", "spokenForms": ["t p u"]},
    {"target": "TWAP", "gate": "everywhere", "spokenForms": ["t wap"]},
    {"target": "TabView", "gate": "code_apps", "spokenForms": ["tab view"]},
    {"target": "Tailscale", "gate": "code_apps", "spokenForms": ["tail scale"]},
    {"target": "Tailscale VPN", "gate": "everywhere", "spokenForms": ["tail scale v p n"]},
    {"target": "TanStack", "gate": "code_apps", "spokenForms": ["tan stack"]},
    {"target": "TensorFlow", "gate": "everywhere", "spokenForms": ["tensor flow"]},
    {"target": "TensorRT", "gate": "everywhere", "spokenForms": ["tensor r t"]},
    {"target": "Terraform", "gate": "everywhere", "spokenForms": ["terra form"]},
    {"target": "TestFlight", "gate": "code_apps", "spokenForms": ["test flight"]},
    {"target": "TravisCI", "gate": "everywhere", "spokenForms": ["travis c i"]},
    {"target": "TypeScript", "gate": "code_apps", "spokenForms": ["type script"]},
    {"target": "UDP", "gate": "everywhere", "spokenForms": ["u d p"]},
    {"target": "UIApplication", "gate": "everywhere", "spokenForms": ["u i application"]},
    {"target": "UICollectionView", "gate": "everywhere", "spokenForms": ["u i collection view"]},
    {"target": "UIKit", "gate": "everywhere", "spokenForms": ["u i kit"]},
    {"target": "UILabel", "gate": "everywhere", "spokenForms": ["u i label"]},
    {"target": "UIScreen", "gate": "everywhere", "spokenForms": ["u i screen"]},
    {"target": "UIScrollView", "gate": "everywhere", "spokenForms": ["u i scroll view"]},
    {"target": "UITableViewCell", "gate": "everywhere", "spokenForms": ["u i table view cell"]},
    {"target": "UITextField", "gate": "everywhere", "spokenForms": ["u i text field"]},
    {"target": "UITextView", "gate": "everywhere", "spokenForms": ["u i text view"]},
    {"target": "UIViewController", "gate": "everywhere", "spokenForms": ["u i view controller"]},
    {"target": "USB", "gate": "everywhere", "spokenForms": ["u s b"]},
    {"target": "UTF-8", "gate": "everywhere", "spokenForms": ["u t f eight"]},
    {"target": "UniversalLink", "gate": "code_apps", "spokenForms": ["universal link"]},
    {"target": "UserDefaults", "gate": "code_apps", "spokenForms": ["user defaults"]},
    {"target": "VNet", "gate": "everywhere", "spokenForms": ["v net"]},
    {"target": "VPC", "gate": "everywhere", "spokenForms": ["v p c"]},
    {"target": "VPN", "gate": "everywhere", "spokenForms": ["v p n"]},
    {"target": "VS Code", "gate": "everywhere", "spokenForms": ["v s code"]},
    {"target": "VStack", "gate": "everywhere", "spokenForms": ["v stack"]},
    {"target": "VWAP", "gate": "everywhere", "spokenForms": ["v wap"]},
    {"target": "VisionKit", "gate": "code_apps", "spokenForms": ["vision kit"]},
    {"target": "WACC", "gate": "everywhere", "spokenForms": ["w a c c"]},
    {"target": "WAF", "gate": "everywhere", "spokenForms": ["w a f"]},
    {"target": "WASM", "gate": "everywhere", "spokenForms": ["w a s m"]},
    {"target": "WKWebView", "gate": "everywhere", "spokenForms": ["w k web view"]},
    {"target": "WatchKit", "gate": "code_apps", "spokenForms": ["watch kit"]},
    {"target": "WebAssembly", "gate": "code_apps", "spokenForms": ["web assembly"]},
    {"target": "WebRTC", "gate": "everywhere", "spokenForms": ["web r t c"]},
    {"target": "WebSocket", "gate": "code_apps", "spokenForms": ["web socket"]},
    {"target": "Whisper ASR", "gate": "everywhere", "spokenForms": ["whisper a s r"]},
    {"target": "WidgetKit", "gate": "everywhere", "spokenForms": ["widget kit"]},
    {"target": "Windsurf", "gate": "code_apps", "spokenForms": ["wind surf"]},
    {"target": "XCTest", "gate": "everywhere", "spokenForms": ["x c test"]},
    {"target": "XSS", "gate": "everywhere", "spokenForms": ["x s s"]},
    {"target": "Xcode", "gate": "everywhere", "spokenForms": ["x code"]},
    {"target": "YTD", "gate": "everywhere", "spokenForms": ["y t d"]},
    {"target": "ZStack", "gate": "everywhere", "spokenForms": ["z stack"]},
    {"target": "ZeroMQ", "gate": "everywhere", "spokenForms": ["zero m q"]},
    {"target": "arm64", "gate": "code_apps", "spokenForms": ["arm sixty four"]},
    {"target": "awk", "gate": "everywhere", "spokenForms": ["aw k"]},
    {"target": "cat", "gate": "code_apps", "spokenForms": ["c a t"]},
    {"target": "chmod", "gate": "code_apps", "spokenForms": ["ch mod"]},
    {"target": "dbt", "gate": "everywhere", "spokenForms": ["d b t"]},
    {"target": "fastlane", "gate": "code_apps", "spokenForms": ["fast lane"]},
    {"target": "fzf", "gate": "everywhere", "spokenForms": ["f z f"]},
    {"target": "gRPC", "gate": "everywhere", "spokenForms": ["g r p c"]},
    {"target": "iCloud Drive", "gate": "code_apps", "spokenForms": ["i cloud drive"]},
    {"target": "iTerm2", "gate": "code_apps", "spokenForms": ["i term two"]},
    {"target": "launchd", "gate": "everywhere", "spokenForms": ["launch d"]},
    {"target": "llama.cpp", "gate": "everywhere", "spokenForms": ["llama dot c p p"]},
    {"target": "lldb", "gate": "everywhere", "spokenForms": ["l l d b"]},
    {"target": "netcat", "gate": "code_apps", "spokenForms": ["net cat"]},
    {"target": "npm", "gate": "everywhere", "spokenForms": ["n p m"]},
    {"target": "npx", "gate": "everywhere", "spokenForms": ["n p x"]},
    {"target": "nvm", "gate": "everywhere", "spokenForms": ["n v m"]},
    {"target": "plist", "gate": "everywhere", "spokenForms": ["p list"]},
    {"target": "pnpm", "gate": "everywhere", "spokenForms": ["p n p m"]},
    {"target": "ripgrep", "gate": "everywhere", "spokenForms": ["rip grep"]},
    {"target": "scp", "gate": "everywhere", "spokenForms": ["s c p"]},
    {"target": "sed", "gate": "everywhere", "spokenForms": ["s e d"]},
    {"target": "shadcn", "gate": "everywhere", "spokenForms": ["shad c n"]},
    {"target": "stderr", "gate": "everywhere", "spokenForms": ["s t d err"]},
    {"target": "stdin", "gate": "everywhere", "spokenForms": ["s t d in"]},
    {"target": "stdout", "gate": "everywhere", "spokenForms": ["s t d out"]},
    {"target": "systemd", "gate": "everywhere", "spokenForms": ["system d"]},
    {"target": "tty", "gate": "everywhere", "spokenForms": ["t t y"]},
    {"target": "x86_64", "gate": "everywhere", "spokenForms": ["x eighty six sixty four"]}
  ]
}
)json";

// Maps a gate's name to the enum, matching case and spelling exactly. No value means the name is
// unknown or not a string at all; parse_rule then gives up on its rule, and parse_rules on the
// whole document, so a misspelled gate can't quietly turn into one that applies everywhere.
std::optional<Gate> parse_gate(const Json& value) {
  // get_ref throws on a value of another type, so the type test has to come first.
  if (!value.is_string()) return std::nullopt;
  const auto& name = value.get_ref<const std::string&>();
  if (name == "everywhere") return Gate::everywhere;
  if (name == "code_apps") return Gate::code_apps;
  return std::nullopt;
}

// Builds one Rule from an entry of the rules array, or gives nothing if a member is absent or of
// the wrong type. Members other than the three it looks up are ignored and don't reject the entry.
// An empty spokenForms array is accepted and gives a rule that yields no pairs; an empty string as
// target or form is not rejected either.
std::optional<Rule> parse_rule(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto target = value.find("target");
  auto gate = value.find("gate");
  auto forms = value.find("spokenForms");
  // The iterators are dereferenced below, so each has to be known to point at a member first.
  if (target == value.end() || gate == value.end() || forms == value.end()) return std::nullopt;
  // The gate's type is left to parse_gate, which checks it itself.
  if (!target->is_string() || !forms->is_array()) return std::nullopt;
  Rule rule;
  rule.target = target->get<std::string>();
  auto g = parse_gate(*gate);
  if (!g) return std::nullopt;
  rule.gate = *g;
  for (const auto& form : *forms) {
    // One form that is not a string rejects the rule, rather than being left out while its
    // neighbours stay.
    if (!form.is_string()) return std::nullopt;
    rule.spokenForms.push_back(form.get<std::string>());
  }
  return rule;
}

// Declared here and defined in the second unnamed namespace below; within one source file both
// blocks are the same namespace, so this names that function.
std::vector<text::WordReplacement> as_replacements(bool code);

}  // namespace

// Reads a rule document strictly: the answer is either the complete list, in document order, or an
// empty one. Bad JSON, a missing or mistyped member, a bad rule and a schemaVersion other than 1
// all end the same way, with no error and no partial list, so a caller can't tell a broken
// document from one whose rules array is empty.
std::vector<Rule> parse_rules(std::string_view json) {
  // The document's own object and each rule object may name a member once.
  std::vector<std::set<std::string>> seen;
  // Holds the latest member name of the outer object, so it still says rules while the parser
  // works through the entries of that array.
  std::string top_key;
  // Set by the callback and looked at once parsing is over; the callback's own return value only
  // says whether a value is kept.
  bool repeated = false;
  // Runs during parsing, since the finished Json object holds each name once and a repeat would
  // have vanished by then. The depths are those nlohmann::json reports: a key of the outer object
  // comes at depth 1, a key inside the gates or stats object at 2, and a key of a rule at 3,
  // because the rules array adds a level of its own.
  Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        // Every object gets a set, even one whose names aren't checked, so that the back of the
        // stack is the object being read and object_end can pop without asking which kind it was.
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        // Has to be set before strict is worked out and before any deeper key arrives: in the
        // table above it moves from stats to rules before the first rule's keys are seen.
        if (depth == 1) top_key = key;
        // Depth 3 alone would also take in objects nested two deep under other members; the test
        // on top_key limits it to what lies under rules. Names repeated elsewhere, for example
        // inside stats, are let through, and as parse_rules reads none of those members the repeat
        // changes nothing.
        bool strict = depth == 1 || (depth == 3 && top_key == "rules");
        // insert answers false when the name is already in the set. In {"target": "API", "target":
        // "APR"} the second target sets repeated, where the parser alone would keep one of the two
        // without a word.
        if (strict && !seen.empty() && !seen.back().insert(key).second) repeated = true;
        break;
      }
      default:
        break;
    }
    // True keeps the value; false would drop it from the finished document, so the callback only
    // watches.
    return true;
  };
  // The last argument turns exceptions off, so malformed text gives a discarded value, which the
  // is_object test on the next line turns down along with arrays and plain values.
  Json doc = Json::parse(json.begin(), json.end(), check, false);
  if (repeated || !doc.is_object()) return {};
  auto version = doc.find("schemaVersion");
  auto rules = doc.find("rules");
  if (version == doc.end() || rules == doc.end()) return {};
  // Only a whole number written without sign or fraction passes: 1.0 is read as a float and -1 as
  // a signed number. The upper bound limits it to 32 bits.
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > UINT32_MAX) return {};
  // A loop over a Json object visits its member values, so without this test {"rules": {"x":
  // {...}}} would be read as a list of rules.
  if (!rules->is_array()) return {};
  std::vector<Rule> out;
  out.reserve(rules->size());
  for (const auto& value : *rules) {
    auto rule = parse_rule(value);
    // The entries already read are dropped too, since half a table would replace some terms and
    // leave others with no sign why.
    if (!rule) return {};
    out.push_back(std::move(*rule));
  }
  // The version is compared after the entries have been read, but each failure gives the same
  // empty list, so the order doesn't show in the result. Raising the number in the table means
  // changing it here as well, or the list comes out empty.
  if (version->get<std::uint64_t>() != 1) return {};
  return out;
}

// The embedded table goes through the same checks as a document a caller hands to parse_rules, so
// a slip in it shows up as an empty list.
std::vector<Rule> load_rules() { return parse_rules(kRulesJson); }

// The parsed table, shared through one const reference that stays valid until static objects are
// destroyed at exit. technical_pairs copies what it needs, so the shared strings stay as parsed.
// If the table does not parse, the empty list is kept just the same and no form is replaced for
// the rest of the process.
const std::vector<Rule>& RULES() {
  // A function-local static is built on the first call, and the language makes other threads wait
  // for that one construction, so the JSON is parsed once and no lock is needed here.
  static const std::vector<Rule> rules = load_rules();
  return rules;
}

// Flattens rules to pairs of spoken form and target, in table order, one pair per form. code
// widens the choice: false gives the everywhere rules, true gives those plus the code_apps ones.
// MongoDB gives "mongo d b" and "mongo db" in both cases, while Node.js gives only "node j s" when
// code is false and "node js" as well when it is true. Nothing is sorted or merged, so the pair
// for "git hub" comes before the one for the longer "git hub actions".
std::vector<std::pair<std::string, std::string>> technical_pairs(const std::vector<Rule>& rules, bool code) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& rule : rules) {
    if (rule.gate == Gate::code_apps && !code) continue;
    // The strings are copied, so a caller may move from its pairs without emptying the rules.
    for (const auto& form : rule.spokenForms) pairs.emplace_back(form, rule.target);
  }
  return pairs;
}

namespace {

// Gives the built-in pairs for one gate setting in the shape the find-and-replace code takes, with
// the spoken form as the text to look for and the target as the text to write. User overrides play
// no part here, which is why the result depends on code alone and can be compiled once and kept.
std::vector<text::WordReplacement> as_replacements(bool code) {
  std::vector<text::WordReplacement> out;
  // The temporary vector lives until the loop ends and its pairs are not const, so the strings can
  // be moved out rather than copied a second time.
  for (auto& [form, target] : technical_pairs(RULES(), code)) out.push_back({std::move(form), std::move(target)});
  return out;
}

}  // namespace

// Replaces the built-in spoken forms in text and returns the result. The user's own replacements
// are not carried out here; they only switch off the built-in forms they share a pattern with, so
// that phrase is left standing. Say the user has "git hub" with a target of their own: the
// built-in rule for "git hub" drops out, while "a p i" still becomes "API". The frontmost app's id
// matters only for choosing between the two gate settings.
std::string replace_technical_words(std::string_view text, const std::optional<std::string>& frontmost_bundle_id,
                                    const std::vector<text::WordReplacement>& word_replacements) {
  // One answer serves both the pairs and the choice of compiled set. The two have to agree, or the
  // override test would look at other forms than the ones applied.
  bool code = is_code_app(frontmost_bundle_id);
  std::unordered_set<std::string> user_keys;
  // Only the pattern side counts. What the user's rule writes plays no part, so even a rule that
  // maps a form to the very same target takes the built-in one out.
  for (const auto& r : word_replacements) user_keys.insert(text::to_lower(r.from));
  // Both sides are lower-cased and then compared whole. "Git Hub" switches off "git hub" but not
  // "git hub actions", which is a form of its own, and "mongo db" leaves "mongo d b" in force.
  // Spaces aren't trimmed or folded in this comparison, so a pattern has to be spaced like the
  // table's form to match it.
  auto overridden = [&](const std::string& form) { return user_keys.contains(text::to_lower(form)); };

  // Built on each call, also when the compiled sets are used, because the test below needs the
  // forms that hold for this gate. The vector belongs to this call, so the code further down may
  // take its strings.
  auto pairs = technical_pairs(RULES(), code);
  // Only forms in play for this gate are looked at: a user pattern "red is" leads to the per-call
  // list in a code app but not elsewhere, where that form is absent from pairs. An empty user list
  // has no clash and takes the compiled sets.
  if (std::none_of(pairs.begin(), pairs.end(), [&](const auto& pair) { return overridden(pair.first); })) {
    // Without an override the compiled rules depend only on the gate, so they are built once.
    static const text::CompiledRules everywhere = text::compile_replacement_rules(as_replacements(false));
    // Both sets are built the first time a call gets here without a clash, whichever of the two it
    // needs, and from then on they are only read. They hold built-in forms alone; user rules must
    // not get into them, since they would then last for the rest of the process.
    static const text::CompiledRules in_code_apps = text::compile_replacement_rules(as_replacements(true));
    return text::apply_compiled(text, code ? in_code_apps : everywhere);
  }
  // With a clash the rule list depends on what the user has set, so it is made afresh for this
  // call and not kept. A changed user list therefore takes effect on the next call, with no cache
  // to clear.
  std::vector<text::WordReplacement> kept;
  // overridden reads form before it is moved, and pairs isn't used after this loop. Order is
  // preserved, so the list differs from the full one only by the forms left out.
  for (auto& [form, target] : pairs)
    if (!overridden(form)) kept.push_back({std::move(form), std::move(target)});
  return text::apply_replacements(text, kept);
}

}  // namespace vorsaline::spoken_syntax
