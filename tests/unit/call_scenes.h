#pragma once
// A labelled set of realistic scenes for the call detector: what the window list and the sound
// system show, and whether a call of which service is going on. Titles and executable names are
// taken from public reports (the source is given with each scene); where a report names only the
// form of a title ("the meeting's name"), the scene fills in a name of that form.
//
// Sources, as cited below:
//  [easyeffects701]  https://github.com/wwmm/easyeffects/issues/701 - Zoom's Linux client
//                    records as "ZOOM VoiceEngine" (source output and sink input names)
//  [lnxlink133]      https://github.com/bkbilly/lnxlink/issues/133 - `pactl list source-outputs`
//                    during a Zoom call: plasmashell's "PlasmaPA-VolumeMeter" stream on a source
//  [wakatime228]     https://github.com/wakatime/macos-wakatime/issues/228 - Zoom's window titles
//                    ("Zoom Meeting", "zoom floating video window", "share screen window", "Zoom");
//                    the meeting's name is in no window title
//  [zoom-titles]     Zoom's main window outside a meeting is titled "Zoom Workplace" (the
//                    client's name since 2024; users' screenshots and reports)
//  [breaktime32]     https://github.com/cdepillabout/break-time/pull/32 - "Zoom window title has
//                    changed" (Linux client)
//  [zoominclass2]    https://github.com/book000/ZoomInClass/pull/2 - Zoom webinars detected
//  [teams-titles]    the new Teams client titles a window "<view or meeting> | <organisation> |
//                    <account>" or "... | Microsoft Teams": a meeting window carries the
//                    meeting's name, a 1:1 call window the other person's, the main window its
//                    tab (Chat, Calendar, Calls) (titles as reported by users of the client)
//  [maui22797]       https://github.com/dotnet/maui/discussions/22797 - Microsoft Teams runs in
//                    msedgewebview2.exe child processes
//  [tfl705]          https://github.com/IsmaelMartinez/teams-for-linux/issues/705 - every
//                    teams-for-linux window is titled "Microsoft Teams"
//  [msxfaq]          http://www.msxfaq.de/windows/endpointsecurity/windows_consentstore.htm - the
//                    microphone indicator names Teams during a meeting, even while muted
//  [meet-titles]     Meet in a browser titles its tab with the meeting's code while the call
//                    runs ("abc-defg-hij - Google Chrome"), or with the meeting's name from the
//                    calendar; its pop-out is "Meet - abc-defg-hij"; its landing, join and goodbye
//                    pages are "Meet" or "Google Meet", and the join page already holds the
//                    microphone for its preview; any site using the microphone looks the same to
//                    the system (titles as reported by users of the service)
//  [attendance3]     https://github.com/tytot/attendance-for-google-meet/pull/3 - document.title
//                    "Meet - abc-def-ghij"
//  [webex-titles]    the Webex app's messaging window is titled exactly "Webex"; its meeting
//                    window carries the meeting's subject (titles as reported by users of the app)
//  [webcompat21056]  https://github.com/webcompat/web-bugs/issues/21056 - Webex meetings joined in
//                    Firefox, Chrome and Edge through the web app
//  [gdocs]           https://support.google.com/docs/answer/4492226 - voice typing in Google Docs
//                    records the microphone in the browser
//  [obs]             https://obsproject.com/kb/audio-sources - OBS records the desktop's output and
//                    a microphone (Mic/Aux) by default
//  [easyeffects841]  https://github.com/wwmm/easyeffects/issues/841 - telegram-desktop's source
//                    output on the microphone (voice messages), beside Zoom's
//  [ttyak]           https://github.com/dmytrobsp/ttyak/wiki/Huddles - a Slack huddle is Slack's
//                    call, and opens the microphone while unmuted
//  [x11names]        this program's window list gives Linux browsers the Windows names of the call
//                    table (chromium -> chrome, firefox-esr -> firefox); Chromium, Firefox and Edge
//                    append " - Chromium", " — Mozilla Firefox", " - Microsoft Edge" to titles
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "calls/calls.h"

namespace talven::calls::scenes {

struct Scene {
  const char* what;
  std::vector<WindowEntry> windows;
  RecordingState recording;
  std::optional<std::string_view> call;  // the service of the call going on, if any
};

inline Recorder rec(const char* executable, const char* app_name = "", const char* app_id = "",
                    const char* host = "") {
  Recorder r;
  r.pid = 4000;
  r.executable = executable;
  r.app_name = app_name;
  r.app_id = app_id;
  r.host_executable = host;
  return r;
}
inline RecordingState mic(std::vector<Recorder> recorders) { return {true, std::move(recorders)}; }
inline const RecordingState kNoMicrophone{false, {}};

inline std::vector<Scene> labelled_scenes() {
  return {
      // ---- Zoom
      {"Zoom on Windows in a meeting [wakatime228]",
       {{"Zoom.exe", "Zoom Meeting"}, {"Zoom.exe", "Zoom Workplace"}},
       mic({rec("Zoom.exe")}),
       kZoom},
      {"Zoom on Windows, meeting minimised to its floating video [wakatime228]",
       {{"Zoom.exe", "zoom floating video window"}, {"Zoom.exe", "Zoom Workplace"}},
       mic({rec("Zoom.exe")}),
       kZoom},
      {"Zoom sharing the screen [wakatime228]",
       {{"Zoom.exe", "share screen window"}, {"Zoom.exe", "Zoom Workplace"}},
       mic({rec("Zoom.exe")}),
       kZoom},
      {"Zoom webinar [zoominclass2]",
       {{"Zoom.exe", "Zoom Webinar"}},
       mic({rec("Zoom.exe")}),
       kZoom},
      {"Zoom on Linux in a meeting [easyeffects701]",
       {{"zoom", "Zoom Meeting"}},
       mic({rec("zoom", "ZOOM VoiceEngine")}),
       kZoom},
      {"Zoom on Linux, call window retitled by an update [breaktime32]",
       {{"zoom", "Zoom"}},
       mic({rec("zoom", "ZOOM VoiceEngine")}),
       kZoom},
      {"Zoom as a Wayland client: no window listed [easyeffects701]",
       {},
       mic({rec("zoom", "ZOOM VoiceEngine")}),
       kZoom},
      {"Flathub's Zoom, sandboxed pid [easyeffects701]",
       {{"zoom", "Zoom Meeting"}},
       mic({rec("zoom", "ZOOM VoiceEngine", "us.zoom.Zoom")}),
       kZoom},
      {"Zoom idle [zoom-titles]", {{"Zoom.exe", "Zoom Workplace"}}, mic({}), std::nullopt},
      {"Zoom idle on Linux [wakatime228]", {{"zoom", "Zoom"}}, mic({}), std::nullopt},
      {"Zoom meeting on a computer without a microphone [wakatime228]",
       {{"Zoom.exe", "Zoom Meeting"}},
       kNoMicrophone,
       kZoom},

      // ---- Teams, new client (packaged, WebView2) and classic
      {"new Teams, 1:1 call window named after the caller [teams-titles] [maui22797]",
       {{"ms-teams.exe", "Anna Schmidt | Microsoft Teams"},
        {"ms-teams.exe", "Calendar | Contoso | anna@contoso.com"}},
       mic({rec("msedgewebview2.exe", "", "", "ms-teams.exe")}),
       kTeams},
      {"new Teams, meeting window named after the meeting [teams-titles]",
       {{"ms-teams.exe", "Weekly sync | Contoso | Microsoft Teams"}},
       mic({rec("ms-teams.exe", "", "MSTeams_8wekyb3d8bbwe")}),
       kTeams},
      {"new Teams, meeting whose name says meeting [teams-titles]",
       {{"ms-teams.exe", "Sprint planning meeting | Contoso | Microsoft Teams"}},
       mic({rec("ms-teams.exe")}),
       kTeams},
      {"new Teams muted in a meeting: the mic stays open [msxfaq]",
       {{"ms-teams.exe", "Quarterly review | Contoso | Microsoft Teams"}},
       mic({rec("ms-teams.exe")}),
       kTeams},
      {"classic Teams in a German meeting [msxfaq]",
       {{"Teams.exe", "Besprechung mit Anna | Microsoft Teams"}},
       mic({rec("Teams.exe")}),
       kTeams},
      {"teams-for-linux in a call [tfl705]",
       {{"teams", "Microsoft Teams"}},
       mic({rec("teams-for-linux")}),
       kTeams},
      {"new Teams idle on its Calendar tab [teams-titles]",
       {{"ms-teams.exe", "Calendar | Contoso | anna@contoso.com"}},
       mic({}),
       std::nullopt},
      {"new Teams idle on its Calls tab [teams-titles]",
       {{"ms-teams.exe", "Calls | Contoso | anna@contoso.com"}},
       mic({}),
       std::nullopt},
      {"classic Teams, a chat [teams-titles]",
       {{"Teams.exe", "Chat | Anna | Microsoft Teams"}},
       mic({}),
       std::nullopt},

      // ---- Teams and Webex on the web
      {"Teams on the web in Edge [teams-titles] [x11names]",
       {{"msedge.exe", "Weekly sync | Microsoft Teams - Work - Microsoft Edge"}},
       mic({rec("msedge.exe")}),
       kTeams},
      {"Teams on the web in Chrome, in Spanish [teams-titles]",
       {{"chrome.exe", "Reunión semanal | Microsoft Teams - Google Chrome"}},
       mic({rec("chrome.exe")}),
       kTeams},
      {"Webex web app in Chrome [webcompat21056]",
       {{"chrome.exe", "Cisco Webex Meetings - Google Chrome"}},
       mic({rec("chrome.exe")}),
       kWebex},

      // ---- Google Meet in browsers
      {"Meet in Chrome, the code as title [meet-titles]",
       {{"chrome.exe", "apd-yzrk-jxn - Google Chrome"}},
       mic({rec("chrome.exe")}),
       kMeet},
      {"Meet in Chrome, the meeting's name as title [meet-titles]",
       {{"chrome.exe", "Weekly Reflections (time change) - Google Chrome"}},
       mic({rec("chrome.exe")}),
       kMeet},
      {"Meet pop-out [meet-titles]",
       {{"chrome.exe", "Meet - abc-defg-hij - Google Chrome"}},
       mic({rec("chrome.exe")}),
       kMeet},
      {"Meet joined, 'Meet - code' [meet-titles]",
       {{"chrome.exe", "Meet - amc-iajq-asx - Google Chrome"}},
       mic({rec("chrome.exe")}),
       kMeet},
      {"Meet in Chromium on Linux [meet-titles] [x11names]",
       {{"chrome", "Meet \u2013 amc-iajq-asx - Chromium"}},
       mic({rec("chromium", "Chromium")}),
       kMeet},
      {"Meet in Firefox on Linux, the code as title [meet-titles] [x11names]",
       {{"firefox", "apd-yzrk-jxn \u2014 Mozilla Firefox"}},
       mic({rec("firefox-esr", "Firefox")}),
       kMeet},
      {"Meet in Edge [attendance3]",
       {{"msedge.exe", "Meet - abc-defg-hij - Work - Microsoft Edge"}},
       mic({rec("msedge.exe")}),
       kMeet},
      {"Meet's join page with the microphone on [meet-titles]",
       {{"chrome.exe", "Meet - Google Chrome"}},
       mic({rec("chrome.exe")}),
       kMeet},
      {"Meet in a Wayland-native Chrome: no window listed [meet-titles]",
       {},
       mic({rec("chrome", "Google Chrome")}),
       kMeet},
      {"Meet listened to on a computer without a microphone [meet-titles]",
       {{"chrome.exe", "apd-yzrk-jxn - Google Chrome"}},
       kNoMicrophone,
       kMeet},
      {"Meet's goodbye page, microphone released [meet-titles]",
       {{"chrome.exe", "Meet - Google Chrome"}},
       mic({}),
       std::nullopt},
      {"Meet's landing page in Edge [meet-titles]",
       {{"msedge.exe", "Meet - Work - Microsoft Edge"}},
       mic({}),
       std::nullopt},
      {"Meet's landing page, 'Google Meet' [meet-titles]",
       {{"firefox", "Google Meet \u2014 Mozilla Firefox"}},
       mic({}),
       std::nullopt},
      {"Meet's landing page while a volume meter reads the mic [meet-titles] [lnxlink133]",
       {{"firefox", "Meet \u2014 Mozilla Firefox"}},
       mic({rec("plasmashell", "", "org.kde.plasma-pa")}),
       std::nullopt},
      {"Meet landing page in one browser, another browser records [meet-titles] [gdocs]",
       {{"chrome.exe", "Meet - Google Chrome"},
        {"msedge.exe", "Untitled document - Google Docs - Work - Microsoft Edge"}},
       mic({rec("msedge.exe")}),
       std::nullopt},

      // ---- Webex apps
      {"Webex app in a meeting named after its subject [webex-titles]",
       {{"CiscoCollabHost.exe", "Project Update Call"}, {"CiscoCollabHost.exe", "Webex"}},
       mic({rec("CiscoCollabHost.exe")}),
       kWebex},
      {"Webex app in a meeting, messaging window closed [webex-titles]",
       {{"CiscoCollabHost.exe", "VHM Calendar Hold"}},
       mic({rec("CiscoCollabHost.exe")}),
       kWebex},
      {"Webex Meetings' meeting manager [webex-titles]",
       {{"atmgr.exe", "Cisco Webex Meetings"}},
       mic({rec("atmgr.exe")}),
       kWebex},
      {"Webex app on Linux in a meeting [webex-titles]",
       {{"CiscoCollabHost", "Project Update Call"}},
       mic({rec("CiscoCollabHost")}),
       kWebex},
      {"Webex used for messaging only [webex-titles]",
       {{"CiscoCollabHost.exe", "Webex"}},
       mic({}),
       std::nullopt},
      {"Webex messaging while a browser records elsewhere [webex-titles] [gdocs]",
       {{"CiscoCollabHost.exe", "Webex"}, {"chrome.exe", "Notes - Google Docs - Google Chrome"}},
       mic({rec("chrome.exe")}),
       std::nullopt},

      // ---- other programs with the microphone
      {"a browser on a non-call site with the microphone [gdocs]",
       {{"chrome.exe", "Untitled document - Google Docs - Google Chrome"}},
       mic({rec("chrome.exe")}),
       std::nullopt},
      {"a screen recorder with its microphone source [obs]",
       {{"obs64.exe", "OBS 30.1.2 - Profile: Untitled - Scenes: Untitled"},
        {"Zoom.exe", "Zoom Workplace"}},
       mic({rec("obs64.exe")}),
       std::nullopt},
      {"a screen recorder on Linux while Meet's landing page is open [obs] [meet-titles]",
       {{"obs", "OBS 30.0.2 - Profile: Untitled - Scenes: Untitled"},
        {"chrome", "Meet - Chromium"}},
       mic({rec("obs")}),
       std::nullopt},
      {"voice typing in Chrome while Meet's landing page is open in another Chrome window "
       "[gdocs] [meet-titles]",
       {{"chrome.exe", "Meet - Google Chrome"},
        {"chrome.exe", "Untitled document - Google Docs - Google Chrome"}},
       mic({rec("chrome.exe")}),
       std::nullopt},
      {"a voice message in Telegram [easyeffects841]",
       {{"telegram-desktop", "Telegram"}},
       mic({rec("telegram-desktop")}),
       std::nullopt},
      {"a Slack huddle, a call of none of the four services [ttyak]",
       {{"slack", "Slack"}},
       mic({rec("slack", "Slack")}),
       std::nullopt},
      {"a volume meter on the microphone [lnxlink133]",
       {{"Teams.exe", "Chat | Anna | Microsoft Teams"}},
       mic({rec("plasmashell", "", "org.kde.plasma-pa")}),
       std::nullopt},
  };
}

}  // namespace talven::calls::scenes
