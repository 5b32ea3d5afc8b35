# Edits to mozjpeg's source, made once after it is unpacked (mozjpeg.cmake includes this file with
# `src` set to the source folder; a change to this file unpacks the source again).
#
# jccoefct.c: the unquantised coefficients are kept for the whole picture only where trellis
# quantisation reads them again. The library keeps them beside the quantised ones in every
# multi-pass encode (progressive, optimised Huffman tables), a second array of 128 bytes per
# block: at 4:4:4, 6 bytes per pixel that an encode without trellis never reads. The bytes
# written do not change.
#
# jmemnobs.c: the memory manager promises every whole-picture array all it asks for, whatever
# `max_memory_to_use` says. It now offers what is left under that limit (when one is set), so an
# object that would pass it asks for backing store, which this build does not have, and fails
# with a libjpeg error instead of taking the memory.

# Replaces the one occurrence of `old` in `file` by `new`; fails when it is not there exactly once.
function(qm_mozjpeg_edit file old new)
  file(READ ${file} text)
  string(FIND "${text}" "${old}" first)
  string(FIND "${text}" "${old}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "mozjpeg edit: ${file} does not hold once: ${old}")
  endif()
  string(REPLACE "${old}" "${new}" text "${text}")
  file(WRITE ${file} "${text}")
endfunction()

set(coef ${src}/jccoefct.c)
qm_mozjpeg_edit(${coef}
  "      coef->whole_image_uq[ci] = (*cinfo->mem->request_virt_barray)"
  "      coef->whole_image_uq[ci] = !cinfo->master->trellis_quant ? NULL :
        (*cinfo->mem->request_virt_barray)")
qm_mozjpeg_edit(${coef}
  "    buffer_dst = (*cinfo->mem->access_virt_barray)
      ((j_common_ptr) cinfo, coef->whole_image_uq[ci],"
  "    buffer_dst = coef->whole_image_uq[ci] == NULL ? NULL :
      (*cinfo->mem->access_virt_barray)
      ((j_common_ptr) cinfo, coef->whole_image_uq[ci],")
qm_mozjpeg_edit(${coef}
  "                                   buffer_dst[block_row]);"
  "                                   buffer_dst ? buffer_dst[block_row] : NULL);")

qm_mozjpeg_edit(${src}/jmemnobs.c
  "  return max_bytes_needed;"
  "  if (cinfo->mem->max_memory_to_use <= 0) return max_bytes_needed;
  if ((size_t) cinfo->mem->max_memory_to_use <= already_allocated) return 0;
  return (size_t) cinfo->mem->max_memory_to_use - already_allocated;")
