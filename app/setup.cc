#include "setup.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "lib/core_handle.h"
#include "lib/signal_pipe.h"
#include "lib/startup.h"
#include "engine/image/image_engine.h"
#include "engine/office/office_engine.h"
#include "engine/pdf/pdf_engine.h"
#include "engine/video/media_engines.h"
#include "platform/desktop_shell.h"
#include "quillmark/core.h"
#include "support/support_state.h"
#include "system/event_sink.h"
#include "test_engines/test_engines.h"
#include "tools/engine_locator.h"

namespace qm::app {

Status setup(DesktopShell& shell, AppState& state, const AppFolders& folders,
             bool fake_engines, std::shared_ptr<SupportState> support) {
  CoreSetup cs;
  cs.data_folder = folders.data;
  cs.cache_folder = folders.cache;
  cs.locator = engine_locator_new();
  // Core events drive the run tracking, then go to the page under their wire names.
  cs.sink = emit_core_event(state.system(), [&shell](std::string_view name,
                                                     const nlohmann::json& payload) {
    shell.emit(name, payload);
  });
  // The engines join as each of them is built; an absent one is not registered. Window tests
  // may ask for the test engines, and only together with --automation.
  if (fake_engines) {
    test_engines::EngineFlags flags;
    flags.fake = true;
    cs.engines = test_engines::make_engines(flags);
  } else {
    auto video = std::make_shared<media::VideoEngine>(std::filesystem::path(folders.cache) / "scratch");
    auto audio = std::make_shared<media::AudioEngine>();
    cs.engines.video = video;
    cs.engines.audio = audio;
    cs.engines.image = make_image_engine();
    // The office engine's nested media jobs use the application's own media engine objects.
    cs.engines.office = std::make_shared<office::OfficeEngine>(video, audio);
    cs.engines.pdf = pdf::make_pdf_engine();
  }
  QM_ASSIGN_OR_RETURN(SharedCore core, core_new(std::move(cs)));

  int days = retention_from_file(settings_file(folders));
  try {
    std::thread([core, days] {
      (void)dispatch(core, "housekeeping", nlohmann::json{{"days", days}});
    }).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }

  state.set_core(core_handle(core));
  install_termination_signals([&shell] { shell.request_exit(0); });
  if (support) {
    record_first_seen(*support);
    state.set_support(std::move(support));
  }
  return {};
}

}  // namespace qm::app
