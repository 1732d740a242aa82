// The page's end of the bridge, loaded into the web process. Every frame gets a
// `window.__qvNative.postMessage(text)` that resolves with the shell's reply text. The
// message leaves with the address of the frame that sent it, read here from the frame
// itself at the moment of sending, so the shell judges each message by its own frame and
// not by whatever the window shows. No page script can forge that address.
//
// This code runs inside WebKit's web process, on its main thread: it must never crash,
// so every value from the other side is checked before use.
#include <webkit2/webkit-web-extension.h>

namespace {

// Must match the shell (page_view.cpp).
constexpr const char* kPageMessage = "quarvelline-page-message";
constexpr const char* kReplyType = "s";
constexpr const char* kEndpointName = "__qvNative";

// Turns the raw (text, resolve, reject) function into an endpoint with a promise.
constexpr const char* kEndpointFactory =
    "(function (raw) {"
    "  return Object.freeze({"
    "    postMessage(message) {"
    "      return new Promise((resolve, reject) => raw(String(message), resolve, reject));"
    "    },"
    "  });"
    "})";

// What a frame's raw function needs; the frame and page may go before the function does.
struct FrameBridge {
  GWeakRef page;
  GWeakRef frame;
};

struct PendingReply {
  JSCValue* resolve;
  JSCValue* reject;
};

void settle(PendingReply* pending, JSCValue* handler, const char* text) {
  JSCValue* result = jsc_value_function_call(handler, G_TYPE_STRING, text, G_TYPE_NONE);
  if (result != nullptr) g_object_unref(result);
  g_object_unref(pending->resolve);
  g_object_unref(pending->reject);
  delete pending;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (reply == nullptr) {
    settle(pending, pending->reject, error != nullptr ? error->message : "The shell did not answer");
    g_clear_error(&error);
    return;
  }
  GVariant* parameters = webkit_user_message_get_parameters(reply);
  if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE(kReplyType))) {
    settle(pending, pending->resolve, g_variant_get_string(parameters, nullptr));
  } else {
    settle(pending, pending->reject, "Malformed reply from the shell");
  }
  g_object_unref(reply);
}

void post(char* text, JSCValue* resolve, JSCValue* reject, gpointer data) {
  auto* bridge = static_cast<FrameBridge*>(data);
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&bridge->page));
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&bridge->frame));
  const bool callable =
      JSC_IS_VALUE(resolve) && jsc_value_is_function(resolve) && JSC_IS_VALUE(reject) && jsc_value_is_function(reject);
  if (page != nullptr && frame != nullptr && callable) {
    const char* uri = webkit_frame_get_uri(frame);
    GVariant* parameters = g_variant_new("(sbs)", uri != nullptr ? uri : "", webkit_frame_is_main_frame(frame),
                                         text != nullptr ? text : "");
    WebKitUserMessage* message = webkit_user_message_new(kPageMessage, parameters);
    auto* pending = new PendingReply{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
    webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, pending);
  } else if (callable) {
    JSCValue* result = jsc_value_function_call(reject, G_TYPE_STRING, "The page is gone", G_TYPE_NONE);
    if (result != nullptr) g_object_unref(result);
  }
  if (frame != nullptr) g_object_unref(frame);
  if (page != nullptr) g_object_unref(page);
}

void free_bridge(gpointer data) {
  auto* bridge = static_cast<FrameBridge*>(data);
  g_weak_ref_clear(&bridge->page);
  g_weak_ref_clear(&bridge->frame);
  delete bridge;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* bridge = new FrameBridge;
  g_weak_ref_init(&bridge->page, page);
  g_weak_ref_init(&bridge->frame, frame);
  JSCValue* raw = jsc_value_new_function(context, nullptr, G_CALLBACK(post), bridge, free_bridge, G_TYPE_NONE, 3,
                                         G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* factory = jsc_context_evaluate(context, kEndpointFactory, -1);
  JSCValue* endpoint = factory != nullptr && jsc_value_is_function(factory)
                           ? jsc_value_function_call(factory, JSC_TYPE_VALUE, raw, G_TYPE_NONE)
                           : nullptr;
  if (endpoint != nullptr && jsc_value_is_object(endpoint)) {
    // Neither writable nor configurable: the page cannot swap the endpoint for another.
    JSCValue* global = jsc_context_get_global_object(context);
    jsc_value_object_define_property_data(global, kEndpointName, JSC_VALUE_PROPERTY_ENUMERABLE, endpoint);
    g_object_unref(global);
  }
  if (endpoint != nullptr) g_object_unref(endpoint);
  if (factory != nullptr) g_object_unref(factory);
  g_object_unref(raw);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
