// The output folder's disk figures and the recording time they leave, for the recorder page.
import { useCallback, useState } from "react";
import { errorText, type Bridge } from "../../ipc/bridge";
import type { DiskInfo, RecordingDurationEstimate } from "../../ipc/types";
import type { StoredRecordingSettings } from "../../store/local";

export function useDiskFigures(b: Bridge) {
  const [disk, setDisk] = useState<DiskInfo | null>(null);
  const [estimate, setEstimate] = useState<RecordingDurationEstimate | null>(null);
  const [diskError, setDiskError] = useState<string | null>(null);

  const loadDisk = useCallback(
    async (dir: string | null, s: StoredRecordingSettings) => {
      if (!dir) return;
      await b.tryInvoke("create_dir", { path: dir });
      try {
        setDisk(await b.invoke("get_disk_space_info", { path: dir }));
        setDiskError(null);
      } catch (e) {
        setDisk(null);
        setDiskError(errorText(e));
      }
      try {
        setEstimate(
          await b.invoke("calculate_recording_duration", {
            outputPath: dir,
            frameRate: s.video.frameRate,
            quality: s.video.quality,
            preset: s.video.preset,
            audioBitrate: s.audio.bitrate,
          }),
        );
      } catch {
        setEstimate(null);
      }
    },
    [b],
  );

  return { disk, estimate, diskError, loadDisk };
}
