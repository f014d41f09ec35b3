int hf_faults_placeholder;
