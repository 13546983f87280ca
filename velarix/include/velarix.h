/* velarix: virtual displays for a host program, through the virtual-display driver.
 *
 * Call InitializeVirtualDisplayManager first; then any of the others, from any thread and in any
 * order; CleanupVirtualDisplayManager last (the library may be initialised again after it). All
 * eight calls are serialised by one process-wide lock. Results are return codes only: nothing is
 * logged, printed or thrown.
 *
 * On Linux the driver is found through a device folder, named by the environment variable
 * VELARIX_DEVICE_DIR (default /run/velarix); see velarix/README.md. */
#ifndef VELARIX_H
#define VELARIX_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 initialised (now or before); -3 the driver's device is not ready; -1 it could not be opened. */
int InitializeVirtualDisplayManager(void);
/* 0 added, its index (0..255) written to *index; -2 not initialised; -3 device not valid; -4 eight
 * or more of the driver's monitors attached; -1 the driver refused, did not answer in time (a
 * monitor it adds after that is removed again when its answer comes) or answered an index
 * outside 0..255. */
int AddVirtualDisplay(int* index);
/* 0 removed; -2 not initialised; -5 index negative or above 255; -3 device not valid; -1 request
 * failed. */
int RemoveVirtualDisplay(int index);
/* The number of the driver's attached monitors; -1 not initialised. */
int GetDisplayCount(void);
/* The driver device's status: 0 ready, 1 no device list, 2 status not read, 3 other problem,
 * 4 disabled, 5 failed, 6 restart needed, 7 service disabled, 8 not found (or not initialised). */
int QueryDriverStatus(void);
/* 0 one keep-alive request sent; -2 not initialised; -3 device not valid. */
int UpdateVirtualDisplay(void);
/* 0 the version text ("major.minor", cut to length - 1 bytes, zero-terminated) was written, or
 * nothing was to be written (buffer null or length 0); -2 not initialised or device not valid;
 * -1 the driver did not tell its version. */
int GetDriverVersion(char* buffer, int length);
void CleanupVirtualDisplayManager(void);

#ifdef __cplusplus
}
#endif

#endif
