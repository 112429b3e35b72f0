; With a display (GIMP under Xvfb): the plug-in runs, the result is saved as
; after.png, then the script waits while the shell presses Ctrl+Z once, and
; saves undone.png as soon as the stored edit is gone (the whole group undone).
; The wait has no bound of its own: the shell's timeout ends a GIMP that never
; sees the key, so a slow machine cannot make it save before the undo.
; Each save is followed by a NAME.done file: the shell presses the key only
; once after.png is complete, as the core would undo under a save in progress.
(define (path name) (string-append work-dir "/" name))
(define (saved name)
  (let ((port (open-output-file (path (string-append name ".done")))))
    (write name port)
    (close-output-port port)))
(define (has-edit image) (member "redeye-params" (cadr (gimp-image-get-parasite-list image))))
(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE in-file in-file)))
       (drawable (car (gimp-image-get-active-drawable image))))
  (gimp-display-new image)
  (plug-in-redeye-from-marks RUN-NONINTERACTIVE image drawable 4 (vector 262 212 378 212) TRUE 0)
  (gimp-file-save RUN-NONINTERACTIVE image drawable (path "after.png") (path "after.png"))
  (saved "after.png")
  (let wait () (if (has-edit image) (wait)))
  (gimp-file-save RUN-NONINTERACTIVE image drawable (path "undone.png") (path "undone.png"))
  (saved "undone.png")
  (gimp-quit 1))
