# The module map: one library per src/ folder, its layer and what it uses. tools/check_layers.py
# reads this file too, so keep each declaration in the plain form below.
#
#   velquin_module(<folder under src/> LAYER <layer> [PUBLIC ...] [PRIVATE ...] [IMPLEMENTED_BY ...])
#
# PUBLIC: what the folder's header exposes; PRIVATE: what only its own files use. An entry with
# "::" is an outside library, any other entry a module. IMPLEMENTED_BY: folders whose code
# implements what this module's header declares (they include it; the link pulls them in).
# A Lazy:: library is compiled against but mapped by the module on first use (cmake/sonames.cmake).
# A module may use modules of its own layer or of a lower one, never a higher one, and never in
# a cycle. Every .cpp file directly in a module's folder is part of it.

velquin_layers(base platform services commands app)

# --- base: small helpers with no subsystem ----------------------------------------------------
velquin_module(base LAYER base
  PUBLIC nlohmann_json::nlohmann_json fmt::fmt Threads::Threads
  PRIVATE Lazy::CURL PkgConfig::ICU OpenSSL::Crypto)
velquin_module(version LAYER base)
velquin_module(sqlite LAYER base PUBLIC base PRIVATE PkgConfig::SQLITE)
velquin_module(url LAYER base PUBLIC base PRIVATE PkgConfig::ICU)
# One-time tokens redeemed once within their lifetime, on a clock tests can move.
velquin_module(one_time_permits LAYER base PUBLIC base)
# Paths typed where the host shows no file or folder dialog, checked as the dialog's answer would be.
velquin_module(typed_paths LAYER base PUBLIC base)
# libarchive's functions, bound once on first use for every module that reads or writes archives.
velquin_module(archive_library LAYER base PUBLIC base Lazy::LIBARCHIVE)

# --- platform: the desktop seam and what implements it ----------------------------------------
velquin_module(platform LAYER platform
  PUBLIC base
  IMPLEMENTED_BY platform/linux platform/browser_host)
velquin_module(platform/process LAYER platform PUBLIC base IMPLEMENTED_BY platform/linux)
# Who listens for loopback connections on a port: its sockets, their owner and the process holding them.
velquin_module(platform/listeners LAYER platform PUBLIC base IMPLEMENTED_BY platform/linux)
velquin_module(platform/secrets LAYER platform PUBLIC base IMPLEMENTED_BY platform/linux)
velquin_module(platform/desktop LAYER platform PUBLIC base IMPLEMENTED_BY platform/linux)
velquin_module(platform/instance LAYER platform PUBLIC base IMPLEMENTED_BY platform/linux)
velquin_module(platform/speech LAYER platform PUBLIC base IMPLEMENTED_BY platform/linux)
velquin_module(platform/app_windows LAYER platform PUBLIC base platform IMPLEMENTED_BY platform/linux)
# The application framework a host runs: context, permissions, managed state, plugins, builder.
velquin_module(app_framework LAYER platform
  PUBLIC base platform platform/instance
  PRIVATE simdjson::simdjson
  IMPLEMENTED_BY platform/linux platform/browser_host)
velquin_module(platform/linux LAYER platform
  PRIVATE app_framework base platform platform/app_windows platform/desktop platform/instance platform/listeners
          platform/process platform/secrets platform/speech Lazy::GIO Lazy::GDKPIXBUF Lazy::SECRET Lazy::POCKETSPHINX Lazy::PULSE Lazy::ALSA
          ${CMAKE_DL_LIBS})
velquin_module(platform/browser_host LAYER platform
  PRIVATE app_framework base platform platform/desktop PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto Wslay::wslay)

# The desktop window (GTK, WebKitGTK, the tray and the global shortcuts): a module of its own
# beside the executable, loaded only when a window is asked for. These files of platform/linux
# are the only ones that may include the desktop stack.
velquin_desktop_backend(platform/linux
  SOURCES desktop_host.cpp browser_tabs.cpp file_chooser.cpp gtk_window.cpp tray_shortcuts.cpp tray_host.cpp window_state.cpp
          backend_entry.cpp
  HEADERS browser_tabs.h file_chooser.h gtk_window.h tray_shortcuts.h tray_host.h window_state.h
  PRIVATE app_framework platform platform/desktop fmt::fmt PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::APPINDICATOR PkgConfig::KEYBINDER)

# --- services and stores ----------------------------------------------------------------------
# The command table and dispatcher every service registers its handlers into.
velquin_module(lib/commands LAYER services PUBLIC app_framework base platform)
# Folders, environment and child processes: no command system, so nearly every module may use it.
velquin_module(lib/shell/env LAYER services PUBLIC platform/process base PRIVATE platform/desktop)
velquin_module(lib/shell LAYER services PUBLIC platform/desktop base lib/commands lib/shell/env platform PRIVATE url version)
velquin_module(app_context LAYER services PUBLIC app_framework base version PRIVATE lib/shell/env url PkgConfig::BROTLI)
# The kernel bridge: command checks, the JSON-lines wire and the kernel service's life.
velquin_module(agent_kernel LAYER services
  PUBLIC platform/process base lib/commands platform
  PRIVATE platform/desktop agent_command_access lib/shell/env url)
velquin_module(agent_kernel_lab LAYER services PUBLIC base lib/commands platform PRIVATE url)
velquin_module(filesystem LAYER services PUBLIC base platform)
velquin_module(memory_store LAYER services
  PUBLIC base lib/commands sqlite
  PRIVATE lib/shell/env PkgConfig::ICU)
velquin_module(chat_workspace LAYER services PUBLIC base lib/commands PRIVATE lib/shell/env memory_store)
velquin_module(components LAYER services PUBLIC base lib/commands PRIVATE lib/shell/env loopback_http url version)
velquin_module(dictation LAYER services PUBLIC base lib/commands platform platform/speech PRIVATE lib/shell/env)
# A run's model step and relay lines, the one report kept per run, and the telemetry post.
velquin_module(diagnostics_report LAYER services
  PUBLIC base lib/commands platform
  PRIVATE agent_command_access cloud_workspace lib/account lib/shell/env url)
velquin_module(extensions LAYER services
  PUBLIC base lib/commands
  PRIVATE archive_library lib/shell lib/shell/env PkgConfig::ICU)
velquin_module(node_runtime LAYER services PUBLIC base lib/commands PRIVATE extensions lib/shell/env loopback_http url version)
velquin_module(updater LAYER services PUBLIC app_framework base PRIVATE lib/shell/env url OpenSSL::Crypto)
velquin_module(mcp LAYER services PUBLIC base lib/commands platform PRIVATE platform/process lib/shell/env mcp_oauth version)
velquin_module(lib/local_mcp LAYER services
  PUBLIC app_framework base design_proxy lib/commands lib/shell/env platform
  PRIVATE components lib/account platform/app_windows platform/desktop platform/listeners url)
velquin_module(lib/account LAYER services PUBLIC platform/secrets base lib/commands platform PRIVATE lib/shell lib/shell/env loopback_http url)
# Sign-in to remote MCP servers: discovery, registration, the browser flow and the tokens per account.
velquin_module(mcp_oauth LAYER services PUBLIC base lib/account platform url PRIVATE version)
velquin_module(cloud_workspace LAYER services
  PUBLIC base lib/commands
  PRIVATE lib/account lib/local_mcp lib/shell/env url)
# The diagnostics tool's run within its limits, its report and the verdict on a failed start.
velquin_module(runtime_diagnostics LAYER services PUBLIC base lib/shell/env platform PRIVATE archive_library platform/process typed_paths)
velquin_module(lib/runtime_manager LAYER services
  PUBLIC base lib/commands lib/shell/env platform runtime_diagnostics
  PRIVATE platform/process platform/desktop cloud_workspace lib/account lib/local_mcp typed_paths url OpenSSL::Crypto)
velquin_module(agent_command_access LAYER services
  PUBLIC base lib/commands one_time_permits platform
  PRIVATE lib/shell/env)
velquin_module(agent_command_sandbox LAYER services
  PUBLIC platform/process agent_command_access base
  PRIVATE lib/shell/env)
# The loopback HTTP/1.1 the model provider proxies speak, and their GigaChat proxy.
velquin_module(loopback_http LAYER services PUBLIC base url)
velquin_module(giga_proxy LAYER services
  PUBLIC base lib/commands
  PRIVATE lib/shell/env loopback_http url)
velquin_module(relay_proxy LAYER services
  PUBLIC base lib/commands
  PRIVATE lib/shell/env loopback_http url)
velquin_module(agent_tools LAYER services
  PUBLIC base url
  PRIVATE agent_command_access lib/commands PkgConfig::GUMBO PkgConfig::ICU)
# The built-in browser: tabs over the main window, the local page server and the browser worker.
velquin_module(browser LAYER services
  PUBLIC base platform
  PRIVATE agent_command_access agent_kernel agent_tools lib/commands lib/shell/env url)
# The web search: operators, the engine chain with its pacing and cache, and source checks.
velquin_module(web_search LAYER services
  PUBLIC agent_tools base url
  PRIVATE agent_command_access lib/commands loopback_http platform PkgConfig::ICU)
# The design editor's loopback proxy to the cloud, lending the signed-in account's token.
velquin_module(design_proxy LAYER services PUBLIC base PRIVATE loopback_http url)
# The application's own MCP endpoint for Codex, relaying its tool requests to the front end.
velquin_module(codex_mcp LAYER services PUBLIC base platform PRIVATE loopback_http version)
# The Codex bridge: the app-server child, its threads, turns, approvals and questions, the CLI's status.
velquin_module(codex LAYER services
  PUBLIC base codex_mcp lib/commands platform platform/process
  PRIVATE lib/local_mcp lib/shell/env version)
# The scenarios' HTTP step: the page reader's pinned fetch with the step's own limits.
velquin_module(flow_http LAYER services
  PUBLIC agent_tools base lib/commands
  PRIVATE agent_command_access url version)
velquin_module(workbench LAYER services
  PUBLIC platform/process base lib/commands platform
  PRIVATE filesystem lib/shell/env PkgConfig::ICU)
# Mail: the vault, the broker and OAuth connections, Gmail and Yandex IMAP, reading and the cache.
velquin_module(mail LAYER services
  PUBLIC agent_tools base platform/secrets
  PRIVATE lib/account lib/commands lib/shell lib/shell/env platform sqlite url OpenSSL::SSL OpenSSL::Crypto Lazy::CURL Lazy::GMIME)
velquin_module(project_review LAYER services PUBLIC base PRIVATE lib/shell/env workbench)
velquin_module(project_text LAYER services PUBLIC base PRIVATE lib/shell/env workbench PkgConfig::ICU)
velquin_module(test_runner LAYER services PUBLIC base lib/commands platform PRIVATE lib/shell/env workbench)
velquin_module(agent_jobs LAYER services
  PUBLIC agent_command_access agent_command_sandbox base lib/commands one_time_permits platform
  PRIVATE lib/shell/env url workbench)
# The kernel's native requests: request tasks, tool routing and model inference streams.
velquin_module(agent_background LAYER services
  PUBLIC agent_kernel agent_tools base mcp
  PRIVATE lib/shell/env project_text url workbench)

# A model step's stream held by the core for the page that takes its run back, and the words shown.
velquin_module(step_streams LAYER services
  PUBLIC agent_tools base lib/commands
  PRIVATE lib/shell/env url)

# --- command modules: command surfaces over several services ----------------------------------
velquin_module(lib/project_commands LAYER commands
  PUBLIC agent_command_access agent_command_sandbox lib/commands
  PRIVATE agent_jobs project_review project_text test_runner)

# --- app: start-up, the managed state and the whole command table -----------------------------
velquin_module(app LAYER app
  PUBLIC platform/instance app_framework base lib/account lib/commands lib/shell platform updater
  PRIVATE agent_background agent_command_access agent_jobs agent_kernel agent_kernel_lab agent_tools app_context browser
          chat_workspace cloud_workspace codex codex_mcp components diagnostics_report dictation extensions flow_http giga_proxy lib/local_mcp
          lib/project_commands lib/runtime_manager mail mcp mcp_oauth memory_store node_runtime platform/desktop relay_proxy
          step_streams test_runner url web_search workbench)
