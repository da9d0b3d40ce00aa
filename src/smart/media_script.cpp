// The local media helper script and its -EncodedCommand form.
//
// The script drives the Windows Runtime media session manager, which only .NET
// can reach without a compiled helper; Windows PowerShell is on every supported
// Windows and can load the WinRT projection. -EncodedCommand is used because a
// multi-line script on a command line would have to survive two quoting layers.
#include "smart/media_script.hpp"

#include "receiver/base64.hpp"

namespace calvenor {

// State: $owned is the session we hold, $ownership one of EMPTY (nothing held),
// RESUMED (held and expected to play: taken playing, or played again by us),
// PAUSED (we paused it; it must stay paused, on the same media and position) and
// ABANDONED (we let go; nothing is touched until RESET). The answer is
// LOCAL_PLAYBACK only in RESUMED, i.e. after HOLD paused it and RESTORE played it.
//
// Every WinRT call is bounded by 550 ms so that one command stays well inside the
// controller's answer time-out; any error gives up the held session.
const std::string_view localMediaScript = R"ps1($ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'

Add-Type -AssemblyName System.Runtime.WindowsRuntime
$managerType = [Windows.Media.Control.GlobalSystemMediaTransportControlsSessionManager, Windows.Media.Control, ContentType = WindowsRuntime]
$propertiesType = [Windows.Media.Control.GlobalSystemMediaTransportControlsSessionMediaProperties, Windows.Media.Control, ContentType = WindowsRuntime]
$asTask = [System.WindowsRuntimeSystemExtensions].GetMethods() | Where-Object {
    $_.Name -eq 'AsTask' -and $_.IsGenericMethod -and $_.GetParameters().Count -eq 1 -and
    $_.GetParameters()[0].ParameterType.Name -eq 'IAsyncOperation`1'
} | Select-Object -First 1

function Await-WinRT($operation, [Type]$resultType) {
    $task = $asTask.MakeGenericMethod($resultType).Invoke($null, @($operation))
    if (-not $task.Wait(550)) { throw 'Media session operation timed out' }
    return $task.Result
}

function Identity($session) {
    $unknown = [System.Runtime.InteropServices.Marshal]::GetIUnknownForObject($session)
    try { return $unknown.ToInt64() }
    finally { [void][System.Runtime.InteropServices.Marshal]::Release($unknown) }
}

function Media-Key($session) {
    $properties = Await-WinRT ($session.TryGetMediaPropertiesAsync()) $propertiesType
    if ([string]::IsNullOrEmpty($properties.Title)) { return $null }
    return @($properties.Title, $properties.Artist, $properties.AlbumTitle) -join "`n"
}

function State($session) {
    return $session.GetPlaybackInfo().PlaybackStatus.ToString()
}

function Wait-State($session, [string]$expected) {
    for ($look = 0; $look -lt 10; $look++) {
        if ((State $session) -ceq $expected) { return $true }
        Start-Sleep -Milliseconds 35
    }
    return $false
}

function Same-Key($a, $b) {
    if ($null -eq $a -or $null -eq $b) { return ($null -eq $a) -and ($null -eq $b) }
    return $a -ceq $b
}

function Abandon {
    $script:owned = $null
    $script:ownership = 'ABANDONED'
}

function Watch {
    if ($null -eq $script:owned) { return }
    $held = Identity $script:owned
    $present = $false
    foreach ($session in $manager.GetSessions()) {
        if ((Identity $session) -eq $held) { $present = $true; continue }
        if ((State $session) -ceq 'Playing') { Abandon; return }
    }
    $expected = 'Playing'
    if ($script:ownership -ceq 'PAUSED') { $expected = 'Paused' }
    if (-not $present -or (State $script:owned) -cne $expected -or
        -not (Same-Key (Media-Key $script:owned) $script:key)) { Abandon; return }
    if ($script:ownership -ceq 'PAUSED') {
        $position = $script:owned.GetTimelineProperties().Position.TotalSeconds
        if ([Math]::Abs($position - $script:pausedPosition) -gt 1) { Abandon }
    }
}

function Take {
    $playing = @($manager.GetSessions() | Where-Object { (State $_) -ceq 'Playing' })
    if ($playing.Count -eq 1) {
        $script:owned = $playing[0]
        $script:key = Media-Key $playing[0]
    }
    if ($null -ne $script:owned -and -not [string]::IsNullOrEmpty($script:key)) {
        $script:ownership = 'RESUMED'
    } else {
        Abandon
    }
}

function Pause-Held {
    $session = $script:owned
    if ((State $session) -ceq 'Playing' -and $session.GetPlaybackInfo().Controls.IsPauseEnabled -and
        (Await-WinRT ($session.TryPauseAsync()) ([bool])) -and (Wait-State $session 'Paused')) {
        $script:pausedPosition = $session.GetTimelineProperties().Position.TotalSeconds
        $script:ownership = 'PAUSED'
    } else {
        Abandon
    }
}

function Play-Held {
    $session = $script:owned
    if ($session.GetPlaybackInfo().Controls.IsPlayEnabled -and
        (Await-WinRT ($session.TryPlayAsync()) ([bool])) -and (Wait-State $session 'Playing')) {
        $script:ownership = 'RESUMED'
    } else {
        Abandon
    }
}

$manager = Await-WinRT ($managerType::RequestAsync()) $managerType
$owned = $null
$ownership = 'EMPTY'
$key = $null
$pausedPosition = 0

while ($null -ne ($command = [Console]::In.ReadLine())) {
    try {
        if ($command -ceq 'RESET') {
            $owned = $null
            $key = $null
            $ownership = 'EMPTY'
        } else {
            Watch
            if ($command -ceq 'HOLD') {
                if ($ownership -ceq 'EMPTY') { Take }
                if ($ownership -ceq 'RESUMED') { Pause-Held }
            } elseif ($command -ceq 'RESTORE' -and $ownership -ceq 'PAUSED') {
                Play-Held
            }
        }
    } catch {
        $owned = $null
        $ownership = 'ABANDONED'
    }
    if ($ownership -ceq 'RESUMED') { [Console]::Out.Write("LOCAL_PLAYBACK`n") } else { [Console]::Out.Write("OK`n") }
    [Console]::Out.Flush()
}
)ps1";

std::optional<std::vector<std::uint8_t>> utf16le(std::string_view utf8) {
    std::vector<std::uint8_t> out;
    out.reserve(utf8.size() * 2);
    const auto unit = [&out](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<std::uint8_t>(utf8[i]);
        std::size_t length = 0;
        std::uint32_t cp = 0;
        std::uint32_t least = 0;  // smallest code point that needs this length
        if (lead < 0x80) {
            length = 1;
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1Fu;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0Fu;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            cp = lead & 0x07u;
            least = 0x10000;
        } else {
            return std::nullopt;  // a continuation byte or 0xF8..0xFF where a character starts
        }
        if (i + length > utf8.size()) {
            return std::nullopt;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(utf8[i + k]);
            if ((next & 0xC0) != 0x80) {
                return std::nullopt;
            }
            cp = (cp << 6) | (next & 0x3Fu);
        }
        // Overlong forms, encoded surrogates and values past U+10FFFF are not UTF-8.
        if (cp < least || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return std::nullopt;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
        i += length;
    }
    return out;
}

std::optional<std::string> encodedCommand(std::string_view script) {
    auto bytes = utf16le(script);
    if (!bytes) {
        return std::nullopt;
    }
    return base64Encode(*bytes);
}

}  // namespace calvenor
