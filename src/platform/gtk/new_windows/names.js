// Whether no browsing context the frame could reach has the name `name`, as
// the engine itself looks it up: asked to open nothing into a name, it hands
// back the context of that name unchanged (an empty address navigates
// nothing) or, where there is none, asks for a new window, which the helper
// refuses, and hands back nothing (beyond the few requests that may wait) or
// that window, made during the call. A window of another origin, or a frame,
// was there before. What this says only chooses between the engine's own
// request and one for `_top`, both of which the frame may make itself, so a
// page that misleads it gains nothing.
//
// Shared by both scripts (gtk_web_new_windows.cc puts each together in a
// function of its own); `open` is the engine's window.open of the world.
const missing = (open, self, name) => {
  const asked = performance.timeOrigin + performance.now();
  const found = Reflect.apply(open, self, ['', name]);
  if (!found) return true;
  let made = false;
  try {
    made = found.top === found && found.performance.timeOrigin >= asked;
  } catch (e) {}
  // Closed at once, so that it never stands beside the page as the opened
  // window of one of its frames.
  if (made) found.close();
  return made;
};
// The names of contexts that always exist, and _blank's of none.
const kept = new Set(['', '_self', '_parent', '_top']);
const fresh = (open, self, name) => name.toLowerCase() === '_blank' ||
                                    !kept.has(name.toLowerCase()) && missing(open, self, name);
