; Headless checks of the plug-in (gimp -i): the shell defines in-file and
; work-dir before loading this. Each check prints "CHECK <name> <value>".
(define (path name) (string-append work-dir "/" name))
(define (say name value) (gimp-message (string-append "CHECK " name " " value)))
(define (load-image) (car (gimp-file-load RUN-NONINTERACTIVE in-file in-file)))
(define (drawable-of image) (car (gimp-image-get-active-drawable image)))
(define (save image name) (gimp-file-save RUN-NONINTERACTIVE image (drawable-of image) (path name) (path name)))
(define (parasite-of image)
  (if (member "redeye-params" (cadr (gimp-image-get-parasite-list image)))
      (caddr (car (gimp-image-get-parasite image "redeye-params")))
      "none"))
; Runs the plug-in; "failed" when GIMP reports an error status.
(define (redeye image coordinates)
  (catch "failed"
    (let ((result (plug-in-redeye-from-marks RUN-NONINTERACTIVE image (drawable-of image)
                                             (vector-length coordinates) coordinates TRUE 0)))
      (number->string (car result)))))

; Marks as arguments: the command's pixels, the status code, the parameter text stored.
(let ((image (load-image)))
  (say "marks" (redeye image (vector 262 212 378 212)))
  (say "parasite" (parasite-of image))
  (save image "marks.png"))

; Marks from ellipse selections around the pupils.
(let ((image (load-image)))
  (gimp-image-select-ellipse image CHANNEL-OP-REPLACE 252 202 21 21)
  (gimp-image-select-ellipse image CHANNEL-OP-ADD 368 202 21 21)
  (say "ellipses" (redeye image (vector)))
  (let ((bounds (gimp-selection-bounds image)))  ; the user's selection is put back
    (say "selection-kept" (string-append (number->string (car bounds)) " " (number->string (cadr bounds)))))
  (save image "ellipses.png"))

; Marks from the anchors of the active path.
(let* ((image (load-image)) (vectors (car (gimp-vectors-new image "Pupils"))))
  (gimp-image-insert-vectors image vectors 0 0)
  (gimp-vectors-stroke-new-from-points vectors 0 12
    (vector 262 212 262 212 262 212 378 212 378 212 378 212) FALSE)
  (gimp-image-set-active-vectors image vectors)
  (say "path" (redeye image (vector)))
  (save image "path.png"))

; An RGBA layer: the same colour, alpha kept.
(let ((image (load-image)))
  (gimp-layer-add-alpha (drawable-of image))
  (say "rgba" (redeye image (vector 262 212 378 212)))
  (save image "rgba.png"))

; Refused, nothing changed: no marks, a mark outside, a greyscale picture.
(let ((image (load-image)))
  (say "no-marks" (redeye image (vector)))
  (say "outside" (redeye image (vector 262 212 640 10)))
  (say "refused-parasite" (parasite-of image))
  (save image "refused.png")
  (gimp-image-convert-grayscale image)
  (say "greyscale" (redeye image (vector 262 212))))

(gimp-quit 0)
