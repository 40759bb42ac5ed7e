/*
 * Serves one remote-desktop viewer on a connection it takes over. The viewer's label must come
 * first and within label_timeout, or the connection ends with nothing opened. Screen, input and
 * display then come from the hooks or their defaults and are lent to an Agent as raw pointers, so
 * this function holds them until Serve returns. The banner is dismissed and the screen closed
 * before the connection.
 */
#include "internal/remote/agent.h"
#include "internal/remote/conn.h"

namespace zarkel::remote {

void ServeSession(const base::Context& ctx, base::UniqueFD conn, const SessionHooks& hooks,
                  base::Duration label_timeout) {
  SocketStream stream(conn.Get());
  base::Result<Message> first;
  {
    ShutdownAfter limit(ctx, label_timeout, conn.Get());
    first = ReadLimit(stream, kMaxLabelPayload);
    // Tested before the message itself: a true result ends the session even if a label was read.
    if (limit.Stop()) return;
  }
  // Whoever does not open with a label is not the service: no answer.
  if (!first || first->type != kViewerLabel) return;
  std::string label = DecodeText(first->payload).value_or("");

  Writer writer(stream);
  auto screen = hooks.new_screen ? hooks.new_screen() : NewScreen();
  if (!screen) {
    (void)writer.Write(kEnd,
                       Encode("this PC cannot share its screen: " + screen.error().Message()));
    hooks.logf("remote desktop: open screen: {}", screen.error());
    CloseAfterLastMessage(ctx, std::move(conn));
    return;
  }
  std::unique_ptr<Input> input = hooks.new_input ? hooks.new_input() : NewInput();
  std::string name = hooks.name ? hooks.name() : "";
  if (name.empty()) name = "This PC";

  // The banner's click may come from any thread, even after the session;
  // it only ends the session's context, and the agent says why.
  auto [session_ctx, end_session] = base::WithCancel(ctx);
  // Holds its own copies of the cancel handle and the text, so a late click touches no local of
  // this function.
  auto stop = [end = end_session, text = "the session was ended at " + name] {
    end.Cancel(base::Make(SessionEnd{text}));
  };
  std::string banner =
      (label.empty() ? "Another device" : label) + " is viewing this screen — click to stop";
  auto dismiss = hooks.show_banner ? hooks.show_banner(banner, stop) : ShowBanner(banner, stop);

  std::unique_ptr<Display> display = hooks.new_display ? hooks.new_display() : NewDisplay();
  Agent agent;
  agent.name = name;
  agent.screen = screen->get();
  agent.input = input.get();
  agent.display = display.get();
  agent.logf = hooks.logf;
  agent.writer = &writer;
  agent.clock = hooks.clock;
  if (auto err = agent.Serve(session_ctx, conn.Get())) {
    hooks.logf("remote desktop: session with {} ended: {}", label, err);
  }
  if (dismiss) dismiss();
  (void)(*screen)->Close();
  // Takes ctx, not session_ctx, which a banner click may already have cancelled.
  CloseAfterLastMessage(ctx, std::move(conn));
}

}  // namespace zarkel::remote
