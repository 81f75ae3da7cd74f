// Building the platform: the single-instance socket before anything else,
// then the display, the web context serving the shell's own pages, and the
// windows the configuration declares.
#include <dlfcn.h>

#include "platform/gtk/gtk_platform_impl.h"
#include "platform/gtk/gtk_session_end.h"
#include "platform/private_folder.h"

namespace vorq::platform::gtk {

void set_program_name(const std::string& name) { g_set_prgname(name.c_str()); }

namespace {

// The workspace's cookies, storage and caches stay in the folders the engine
// picks by default (named after the program), where earlier versions left
// them, but named here so that they can be made private before the engine
// writes anything into them.
Result<GPtr<WebKitWebsiteDataManager>> workspace_data_manager() {
  const char* name = g_get_prgname();
  if (!name || !*name) name = "vorqagent";
  std::string data = (std::filesystem::path(g_get_user_data_dir()) / name).string();
  std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / name).string();
  for (const std::string& dir : {data, cache}) {
    if (auto ok = make_private_folder(dir); !ok) return fail(ok.error());
  }
  return adopt_ref(webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                   cache.c_str(), nullptr));
}

// WebKit renders pages in a helper process installed beside its library;
// without it every page load would fail silently.
Status check_webkit_runtime() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&webkit_web_view_new), &info) || !info.dli_fname) return {};
  std::filesystem::path helper =
      std::filesystem::path(info.dli_fname).parent_path() / "webkit2gtk-4.1" / "WebKitWebProcess";
  std::error_code ec;
  if (!std::filesystem::exists(helper, ec))
    return fail("the WebKit runtime is missing (" + helper.string() + " not found)");
  return {};
}

}  // namespace

Status GtkPlatform::build(const AppContext& context, Hooks hooks) {
  expect_loop_thread();
  context_ = &context;
  hooks_ = std::move(hooks);

  // Single instance first: a second start hands over and ends before it
  // touches the display.
  std::error_code ec;
  SecondStart me{args_, std::filesystem::current_path(ec).string()};
  auto found = single_instance_socket_path(context.config.identifier);
  if (!found) return fail(found.error());
  const std::filesystem::path& socket = *found;
  // A running instance that does not take the start is never run beside:
  // this start says so and ends with a failure.
  HandOver handed = hand_over_to_running_instance(socket, me);
  if (handed == HandOver::handed) std::_Exit(0);
  if (handed == HandOver::not_taken) return fail("another instance is running but did not take this start");
  auto server = SingleInstanceServer::listen(socket, [this](SecondStart s) {
    post([this, s = std::move(s)] {
      if (hooks_.second_instance) hooks_.second_instance(s);
    });
  });
  // Another start may have won the socket since; it takes this one over.
  if (!server && hand_over_to_running_instance(socket, me) == HandOver::handed) std::_Exit(0);
  if (!server) return fail(server.error());
  instance_ = std::move(*server);

  if (auto ok = check_webkit_runtime(); !ok) return ok;
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* d = g_getenv("DISPLAY");
    return fail(std::string("cannot open display ") + (d && *d ? d : "(DISPLAY is not set)"));
  }
  start_companion_support();
  set_default_icon();
  watch_display_loss();
  take_quit_signals([this](int signo) {
    if (hooks_.quit_signal)
      hooks_.quit_signal(signo);
    else
      quit(0);
  });

  auto data = workspace_data_manager();
  if (!data) return fail(data.error());
  web_context_ = adopt_ref(webkit_web_context_new_with_website_data_manager(data->get()));
  webkit_web_context_register_uri_scheme(web_context_.get(), kScheme, &GtkPlatform::serve_app_page, this, nullptr);
  auto* security = webkit_web_context_get_security_manager(web_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (auto ok = install_page_api(); !ok) return ok;

  g_signal_connect(web_context_.get(), "download-started", G_CALLBACK(&GtkPlatform::on_download_started), this);

  // The declared windows open with the program: they paint their page at
  // once rather than when the compositor has started.
  for (const auto& w : context.config.windows) {
    WindowSettings s{w, {}, {}};
    s.first_frame_direct = true;
    if (auto ok = create_window(s); !ok) return ok;
  }
  if (hooks_.setup) hooks_.setup();
  return {};
}

void GtkPlatform::set_default_icon() {
  const auto& icon = context_->default_icon;
  if (!icon || icon->rgba.size() != std::size_t(icon->width) * icon->height * 4) return;
  // The pixels stay the context's, which outlives every window that shows
  // them; GTK keeps its own reference to the pixbuf.
  g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                          static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                          static_cast<int>(icon->width * 4), nullptr, nullptr);
  if (pixbuf) gtk_window_set_default_icon(pixbuf);
}

}  // namespace vorq::platform::gtk
